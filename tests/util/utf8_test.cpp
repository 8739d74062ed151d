/*
 * Checks UTF-8 decoding, encoding, validation, white space and trimming. One table of byte strings
 * drives the lossy decoder, the length count, the validity test and the strict decoder together,
 * so they can't drift apart. Encoding and the white space test are also run over whole ranges of
 * code points rather than samples. The tests share only the constant R and need no order.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const std::u32string R(1, util::REPLACEMENT_CHARACTER);

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u32string expected;
};

TEST(Utf8, DecodeReplacesEachMaximalSubpart) {
  // Some byte strings are split into adjacent literals because a hex escape takes in every hex
  // digit after it: \x80b would be read as one escape.
  const DecodeCase cases[] = {
      {"ascii", "az", U"az"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
      {"limits",
       std::string("\x00", 1) +
           "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       std::u32string(U"\0", 1) + U"\x7F\x80\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
      {"stray continuation",
       "a\x80"
       "b",
       U"a" + R + U"b"},
      {"overlong two-byte", "\xC0\x80", R + R},
      {"overlong three-byte", "\xE0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"never a lead byte", "\xF5\xFF", R + R},
      {"truncated then ascii",
       "\xE2\x82"
       "A",
       R + U"A"},
      {"truncated at end", "x\xF0\x9F\x98", U"x" + R},
      {"lead interrupted by lead", "\xE2\xC3\xA9", R + U"\u00E9"},
      {"encoded U+FFFD is a character", "\xEF\xBF\xBD", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::decode_utf8(c.bytes), c.expected);
    EXPECT_EQ(util::utf8_length(c.bytes), c.expected.size());
    // Decoding and encoding again gives back the same bytes only if nothing was replaced. C0 80
    // becomes two U+FFFD, six bytes when encoded, so it counts as ill-formed, while a real EF BF
    // BD returns unchanged and counts as valid.
    const bool well_formed = util::encode_utf8(c.expected) == c.bytes;
    EXPECT_EQ(util::is_valid_utf8(c.bytes), well_formed);
    EXPECT_EQ(util::decode_utf8_strict(c.bytes).has_value(), well_formed);
  }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and have no UTF-8 form to round-trip.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string bytes;
    util::append_utf8(bytes, cp);
    size_t pos = 0;
    ASSERT_EQ(util::next_code_point(bytes, pos), cp) << std::hex << static_cast<uint32_t>(cp);
    // next_code_point moves pos past what it read; ending at the size shows that it used every
    // byte written.
    ASSERT_EQ(pos, bytes.size());
  }
}

TEST(Utf8, EncodeWritesNonScalarsAsReplacement) {
  EXPECT_EQ(util::encode_utf8(U"a"), "a");
  // The values are given as numbers because a string literal can't name surrogates or anything
  // above U+10FFFF.
  EXPECT_EQ(util::encode_utf8(std::u32string{0xD800, 0xDFFF, 0x110000, 0xFFFFFFFF}),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsExactlyThePropertyList) {
  // PropList.txt, White_Space.
  const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Collecting every match and comparing whole sets catches code points wrongly accepted as well
  // as those missed.
  std::set<char32_t> found;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
    if (util::is_unicode_white_space(cp)) found.insert(cp);
  EXPECT_EQ(found, expected);
}

TEST(Utf8, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n abc \r\n", "abc"},
      {"\xC2\xA0\xE3\x80\x80"
       "a b"
       "\xE2\x80\xA8\xE2\x80\x8A",
       "a b"},  // NBSP, ideographic, line sep, hair
      {"\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B"},                           // zero width space is not White_Space
      {" \xC2\x85 ", ""},                         // NEL is
      {"  \xFF x \xE2\x82 ", "\xFF x \xE2\x82"},  // ill-formed bytes are kept
      {"\xE3\x80\x80\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim_unicode_white_space(c.in), c.out) << c.in;
}

}  // namespace
