#include "configuration/Numbers.h"

#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace Configuration::Internal {

namespace {

// What strtol and strtoul accept before the digits: white space, then one sign.
struct Prefix {
  std::size_t digits = 0;
  bool negative = false;
};

Prefix SkipSpaceAndSign(const std::string& text) {
  Prefix prefix;
  while (prefix.digits < text.size() && IsWhiteSpace(text[prefix.digits])) ++prefix.digits;
  if (prefix.digits < text.size() && (text[prefix.digits] == '+' || text[prefix.digits] == '-')) {
    prefix.negative = text[prefix.digits] == '-';
    ++prefix.digits;
  }
  return prefix;
}

// The digits at text[start...] as an unsigned 64-bit number; from_chars takes no sign, so the
// sign stays with the caller and "+-1" has no digits, as for strtol.
struct Digits {
  std::uint64_t value = 0;
  std::size_t end = 0;
  std::errc error{};
};

Digits ReadDigits(const std::string& text, std::size_t start) {
  Digits digits;
  const char* const first = text.data() + start;
  const auto [last, error] = std::from_chars(first, text.data() + text.size(), digits.value);
  digits.end = static_cast<std::size_t>(last - text.data());
  digits.error = error;
  return digits;
}

}  // namespace

bool IsWhiteSpace(char character) {
  return character == ' ' || character == '\t' || character == '\n' || character == '\v' ||
         character == '\f' || character == '\r';
}

std::uint32_t stou(const std::string& text) {
  const auto prefix = SkipSpaceAndSign(text);
  const auto digits = ReadDigits(text, prefix.digits);
  if (digits.error == std::errc::invalid_argument) {
    throw std::invalid_argument("no digits in: " + text);
  }
  if (digits.error == std::errc::result_out_of_range) {
    throw std::out_of_range("beyond 64 bits: " + text);
  }
  if (digits.end != text.size())
    throw std::invalid_argument("characters after the number: " + text);
  // strtoul would wrap a negative number modulo 2^64, which for the largest ones lands back in
  // range ("-18446744073709551615" as 1); every negative number but -0 is refused instead.
  if ((prefix.negative && digits.value != 0) ||
      digits.value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::out_of_range("beyond 32 bits: " + text);
  }
  return static_cast<std::uint32_t>(digits.value);
}

LeadingNumber ReadLeadingInt32(const std::string& text) {
  const auto prefix = SkipSpaceAndSign(text);
  const auto digits = ReadDigits(text, prefix.digits);
  if (digits.error == std::errc::invalid_argument) {
    throw std::invalid_argument("no digits in: " + text);
  }
  // The magnitude of the most negative value is one more than that of the most positive.
  const std::uint64_t limit =
      std::uint64_t{std::numeric_limits<std::int32_t>::max()} + (prefix.negative ? 1 : 0);
  if (digits.error == std::errc::result_out_of_range || digits.value > limit) {
    throw std::out_of_range("beyond 32 bits: " + text);
  }
  const auto magnitude = static_cast<std::int64_t>(digits.value);
  return {static_cast<std::int32_t>(prefix.negative ? -magnitude : magnitude), digits.end};
}

std::int32_t LeadingInt32(const std::string& text) { return ReadLeadingInt32(text).value; }

}  // namespace Configuration::Internal
