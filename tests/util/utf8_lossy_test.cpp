// Lossy UTF-8 decoding to text: one U+FFFD per maximal ill-formed subpart,
// well-formed text kept byte for byte, and the cut by characters.
#include "util/utf8_lossy.h"

#include <gtest/gtest.h>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Lossy, ReplacesEachIllFormedSubpart) {
  struct Case {
    std::string name, in, out;
  };
  // The count of replacements depends on how far a sequence could still have been valid. E2 82 is
  // a proper start of a three-byte form, so cut short it gives one; in E0 80 80 the second byte
  // already can't follow E0, so each byte gives its own.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ASCII with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"well-formed of every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a real U+FFFD is kept", R, R},
      {"stray continuation bytes", "\x80\xBF", R + R},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two-byte form", "\xC0\x80", R + R},
      {"overlong three-byte form", "\xE0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated at the end", "a\xE2\x82", "a" + R},
      {"truncated before ASCII",
       "\xF0\x9F\x98"
       "a",
       R + "a"},
      {"a lead byte restarts", "\xE2\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::decode_utf8_lossy(c.in), c.out) << c.name;
}

TEST(Utf8Lossy, CutsByScalarValues) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // The limit counts characters of the output, not bytes: the four-byte emoji counts as one, and
  // so does each replacement. FF FF a b cut at 3 thus keeps two U+FFFD and the a. A limit beyond
  // the text returns all of it.
  const std::vector<Case> cases = {
      {"a\xC3\xA9\xF0\x9F\x98\x80"
       "b",
       3, "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"a\xC3\xA9\xF0\x9F\x98\x80"
       "b",
       4,
       "a\xC3\xA9\xF0\x9F\x98\x80"
       "b"},
      {"\xFF\xFF"
       "ab",
       3, R + R + "a"},
      {"\xE0\x80\x80", 2, R + R},
      {"abc", 0, ""},
      {"abc", 100, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::decode_utf8_lossy(c.in, c.max), c.out) << c.max;
}

}  // namespace
