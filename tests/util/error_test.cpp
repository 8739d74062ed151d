/*
 * Checks how an error is made, passed on and reworded. Small helper functions form a chain in
 * which the first failure ends the call and reaches the caller with its code, message and detail
 * unchanged. Rewording an error must keep its code and move the old text into the detail.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

util::Result<int> parse_digit(char c) {
  if (c < '0' || c > '9')
    return util::fail(util::ErrorCode::invalid, "That is not a digit.", std::string(1, c));
  return c - '0';
}

util::Result<void> check_even(int n) {
  if (n % 2 != 0) return util::fail(util::ErrorCode::refused, "Odd numbers are refused.");
  return {};
}

// Propagates across value types and through a void result.
util::Result<std::string> twice_even(char c) {
  int n = MAVREN_TRY(parse_digit(c));
  MAVREN_TRY(check_even(n));
  return std::to_string(n * 2);
}

// '4' passes both steps and gives "8". 'x' stops at the parse, before the even check sees a
// number; '3' parses and stops at that check.
TEST(Error, TryYieldsTheValueOrReturnsTheFirstError) {
  EXPECT_EQ(twice_even('4'), "8");

  auto not_digit = twice_even('x');
  ASSERT_FALSE(not_digit);
  EXPECT_EQ(not_digit.error().code, util::ErrorCode::invalid);
  EXPECT_EQ(not_digit.error().message, "That is not a digit.");
  EXPECT_EQ(not_digit.error().detail, "x");

  auto odd = twice_even('3');
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, util::ErrorCode::refused);
}

TEST(Error, AnotherSentenceKeepsTheCodeAndTheOldTextForTheLog) {
  util::Error low(util::ErrorCode::io, "write failed", "No space left on device");
  EXPECT_EQ(low.log_text(), "write failed (No space left on device)");
  util::Error told = low.with_message("The settings could not be saved.");
  EXPECT_EQ(told.code, util::ErrorCode::io);
  EXPECT_EQ(told.message, "The settings could not be saved.");
  EXPECT_EQ(told.detail, "write failed (No space left on device)");
  // Without a detail the log text has no brackets, and without a code the error counts as failed.
  EXPECT_EQ(util::Error("plain").log_text(), "plain");
  EXPECT_EQ(util::Error("plain").code, util::ErrorCode::failed);
}

}  // namespace
