// The match id rule and the strict reader of the match-server answer.
#include <gtest/gtest.h>

#include <string>

#include "session/session.h"

namespace {

// Runs tables of inputs through session::is_valid_match_id and session::read_match_server
// directly, with no service, launcher or cookie. A valid id is a lower-case mt_ followed by
// exactly 12 ASCII letters, digits, hyphens or underscores. The reader takes an object with one
// string address, or an array holding just one string, and refuses the rest.
TEST(MatchId, TheRuleTable) {
  const struct {
    // A std::string, because one row has NUL as its 15th byte and would be cut to 14 as a C
    // string.
    std::string id;
    bool valid;
  } cases[] = {
      {"mt_abcdefghijkl", true},
      {"mt_ABCDEFGHIJKL", true},
      {"mt_0123456789-_", true},
      {"mt____________-", true},
      {"mt_abcdefghijk", false},    // 11 after the prefix
      {"mt_abcdefghijklm", false},  // 13 after the prefix
      {"MT_abcdefghijkl", false},
      {"Mt_abcdefghijkl", false},
      {"mt-abcdefghijkl", false},
      {"mt_abcdef.hijkl", false},
      {"mt_abcdef/hijkl", false},
      {"mt_abcdef hijkl", false},
      {"mt_abcdef%2fijk", false},
      {"mt_abcdefghijk\xC3", false},
      {"mt_abcdefghij\xC3\xA9", false},  // 15 bytes, but one character is not ASCII
      {std::string("mt_abcdefghijk\0", 15), false},
      {"", false},
      {"mt_", false},
      {"xmt_abcdefghijk", false},
  };
  for (const auto& c : cases) EXPECT_EQ(session::is_valid_match_id(c.id), c.valid) << c.id;
}

TEST(MatchServerReader, ReadsTheAddressAlone) {
  // The address is not checked for form, so an empty string is accepted. Other keys are ignored,
  // and key names match with case.
  const struct {
    const char* body;
    const char* address;  // nullptr: refused
  } cases[] = {
      {R"({"address":"1.2.3.4:27015"})", "1.2.3.4:27015"},
      {R"({"region":"eu","address":"h.example:27015","port":1})", "h.example:27015"},
      {R"(["[::1]:27015"])", "[::1]:27015"},
      {" {\"address\":\"\"} \r\n\t", ""},
      {R"({})", nullptr},
      {R"({"Address":"1.2.3.4:1"})", nullptr},
      {R"({"address":27015})", nullptr},
      {R"({"address":null})", nullptr},
      {R"({"address":"a:1","address":"b:1"})", nullptr},
      {R"({"address":"a:1"}x)", nullptr},
      {R"({"address":"a:1"}{})", nullptr},
      {"\xEF\xBB\xBF{\"address\":\"a:1\"}", nullptr},
      {R"([])", nullptr},
      {R"(["a:1","b:1"])", nullptr},
      {R"([1])", nullptr},
      {R"("a:1")", nullptr},
      {"", nullptr},
      {"<html></html>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = session::read_match_server(c.body);
    // Tests the pointer and not the text: null expects a refusal, while an empty string is an
    // address the reader must return.
    if (c.address) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.address);
    } else {
      EXPECT_FALSE(r);
    }
  }
  // Bad input must not crash: deep nesting is refused.
  EXPECT_FALSE(session::read_match_server(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
