/*
 * Turns configuration text into 32-bit integers, throwing instead of wrapping or clamping. One
 * reader scans by hand and demands that the number fill the text; the other leans on strtol and
 * accepts a numeric prefix.
 */
#include "configuration/Numbers.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace Configuration::Internal {

bool IsWhiteSpace(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

std::uint32_t stou(const std::string& text) {
  std::size_t position = 0;
  while (position < text.size() && IsWhiteSpace(text[position])) ++position;
  bool negative = false;
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
    negative = text[position] == '-';
    ++position;
  }
  const std::size_t firstDigit = position;
  std::uint64_t value = 0;
  bool overflow = false;
  for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
    const auto digit = static_cast<std::uint64_t>(text[position] - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, a next digit
    // of 5 gives a limit of 1844674407370955161 and fits; a 6 lowers the limit to
    // 1844674407370955160 and sets overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      overflow = true;  // keep going so the end of the digits is still found
    } else {
      value = value * 10 + digit;
    }
  }
  if (position == firstDigit) throw std::invalid_argument("no digits in: " + text);
  // Checked before trailing characters, so twenty nines followed by "x" count as out of range,
  // while "4294967296x" is an invalid argument.
  if (overflow) throw std::out_of_range("beyond 64 bits: " + text);
  if (position != text.size()) throw std::invalid_argument("characters after the number: " + text);
  // strtoul would wrap a negative number modulo 2^64, which for the largest ones lands back in
  // range ("-18446744073709551615" as 1); every negative number but -0 is refused instead.
  if ((negative && value != 0) || value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("beyond 32 bits: " + text);
  }
  return static_cast<std::uint32_t>(value);
}

std::int32_t LeadingInt32(const std::string& text) {
  const char* const start = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // number.
  errno = 0;
  const long value = std::strtol(start, &end, 10);
  if (end == start) throw std::invalid_argument("no digits in: " + text);
  // Where long has 64 bits, 2147483648 converts without ERANGE and only the comparison catches it.
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("beyond 32 bits: " + text);
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace Configuration::Internal
