/*
 * Checks the two number readers of the configuration with tables of texts and expected results.
 * Each row names an Outcome, and the loop of its test turns that into one assertion: a compared
 * value, std::invalid_argument or std::out_of_range. The two tables differ mainly in what follows
 * the digits: stou refuses it, while ReadLeadingInt32 stops there and reports the position.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "configuration/Numbers.h"

namespace {

using Configuration::Internal::ReadLeadingInt32;
using Configuration::Internal::stou;

enum class Outcome { Value, Invalid, OutOfRange };

// stou reads as strtoul does but wants the whole text and 32 bits.
TEST(Numbers, StouTakesTheWholeTextAsAnUnsigned32BitNumber) {
  struct Case {
    std::string text;
    Outcome outcome;
    // Read for Outcome::Value rows alone, so the failing rows leave it out.
    std::uint32_t value = 0;
  };
  // Range comes before shape: the long run of nines ending in x is out of range, not invalid.
  // Negative texts need care, because strtoul negates in unsigned arithmetic: with a 64-bit long,
  // "-18446744073709551615" would come back as 1, which fits 32 bits, yet the row demands
  // out_of_range.
  const std::vector<Case> cases = {
      {"0", Outcome::Value, 0},
      {"42", Outcome::Value, 42},
      {"007", Outcome::Value, 7},
      {" \t\n\v\f\r5", Outcome::Value, 5},
      {"+5", Outcome::Value, 5},
      {"-0", Outcome::Value, 0},
      {"4294967295", Outcome::Value, 4294967295u},
      {"4294967296", Outcome::OutOfRange},
      {"18446744073709551615", Outcome::OutOfRange},
      {"18446744073709551616", Outcome::OutOfRange},
      {"99999999999999999999999x", Outcome::OutOfRange},
      {"-1", Outcome::OutOfRange},
      {"-18446744073709551615", Outcome::OutOfRange},
      {"", Outcome::Invalid},
      {" ", Outcome::Invalid},
      {"+", Outcome::Invalid},
      {"+-1", Outcome::Invalid},
      {"--1", Outcome::Invalid},
      {"x1", Outcome::Invalid},
      {"1 ", Outcome::Invalid},
      {"1x", Outcome::Invalid},
      {"1,2", Outcome::Invalid},
      {"0x10", Outcome::Invalid},
  };
  for (const auto& testCase : cases) {
    // The brackets make an empty or blank text visible in a failure message.
    SCOPED_TRACE("[" + testCase.text + "]");
    switch (testCase.outcome) {
      case Outcome::Value:
        EXPECT_EQ(stou(testCase.text), testCase.value);
        break;
      case Outcome::Invalid:
        EXPECT_THROW(stou(testCase.text), std::invalid_argument);
        break;
      case Outcome::OutOfRange:
        EXPECT_THROW(stou(testCase.text), std::out_of_range);
        break;
    }
  }
}

// The time-outs count the leading digits as strtol reads them; the end says where they stop.
TEST(Numbers, LeadingInt32ReadsTheDigitsAtTheStart) {
  struct Case {
    std::string text;
    Outcome outcome;
    std::int32_t value = 0;
    // Index of the first character not read, counting blanks and sign: "  +7 days" stops at 4,
    // after two blanks, the plus and the 7.
    std::size_t end = 0;
  };
  const std::vector<Case> cases = {
      {"30", Outcome::Value, 30, 2},
      {"30s", Outcome::Value, 30, 2},
      {"2m", Outcome::Value, 2, 1},
      {"1.5", Outcome::Value, 1, 1},
      {"  +7 days", Outcome::Value, 7, 4},
      {"-5", Outcome::Value, -5, 2},
      {"0", Outcome::Value, 0, 1},
      {"2147483647", Outcome::Value, 2147483647, 10},
      {"-2147483648", Outcome::Value, -2147483647 - 1, 11},
      {"2147483648", Outcome::OutOfRange},
      {"-2147483649", Outcome::OutOfRange},
      {"99999999999999999999", Outcome::OutOfRange},
      {"", Outcome::Invalid},
      {"s30", Outcome::Invalid},
      {"+-3", Outcome::Invalid},
      {"-", Outcome::Invalid},
      {" ", Outcome::Invalid},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE("[" + testCase.text + "]");
    switch (testCase.outcome) {
      // The braces give number its own scope; without them the later case labels would jump past
      // its initialization, which does not compile.
      case Outcome::Value: {
        const auto number = ReadLeadingInt32(testCase.text);
        EXPECT_EQ(number.value, testCase.value);
        EXPECT_EQ(number.end, testCase.end);
        break;
      }
      case Outcome::Invalid:
        EXPECT_THROW(ReadLeadingInt32(testCase.text), std::invalid_argument);
        break;
      case Outcome::OutOfRange:
        EXPECT_THROW(ReadLeadingInt32(testCase.text), std::out_of_range);
        break;
    }
  }
}

}  // namespace
