#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Configuration::Internal {

// The white space that blank values consist of and that number reading skips: the C locale's
// set, fixed here so that no locale setting changes what the file means.
bool IsWhiteSpace(char character);

// Reads text as a base-10 unsigned number the way strtoul does (leading white space, one
// optional sign, digits) but requires the number to be the whole text and to fit 32 bits.
// Throws std::invalid_argument when there is no digit or anything follows the digits, and
// std::out_of_range when the number does not fit: above 4294967295, or negative other than -0.
std::uint32_t stou(const std::string& text);

// The integer at the start of text as strtol reads it in base 10 (leading white space, one
// optional sign, digits), and where its digits end; anything after them is left to the caller.
struct LeadingNumber {
  std::int32_t value = 0;
  std::size_t end = 0;
};
// Throws std::invalid_argument when there is no digit and std::out_of_range when the number
// lies outside the signed 32-bit range.
LeadingNumber ReadLeadingInt32(const std::string& text);

// ReadLeadingInt32's value: the configuration's time-outs count their leading digits only.
std::int32_t LeadingInt32(const std::string& text);

}  // namespace Configuration::Internal
