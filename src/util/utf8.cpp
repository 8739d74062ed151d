/*
 * Decodes, encodes, measures and trims UTF-8 one code point at a time. Reading goes through
 * next_code_point, which moves a caller-held position forward by at least one byte, so the loops
 * built on it end on any input. Ill-formed bytes come back as U+FFFD, and only the strict decoder
 * looks at the consumed bytes to tell that from a real one. Encoding goes through append_utf8, one
 * code point per call.
 */
#include "util/utf8.h"

namespace util {
namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Sequence length and the allowed range of the second byte, which is what
  // rules out overlong forms, surrogates and values above U+10FFFF.
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // E0 80 80 would spell U+0000 in three bytes; ED A0 80 would be the surrogate U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;  // a stray continuation byte or a byte that never starts a sequence
    return REPLACEMENT_CHARACTER;
  }
  size_t i = pos + 1;
  for (size_t k = 0; k < need; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return REPLACEMENT_CHARACTER;
    }
    const auto b = static_cast<unsigned char>(text[i]);
    const bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) {
      pos = i;  // the offending byte starts the next attempt
      return REPLACEMENT_CHARACTER;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // No code point takes less than one byte, so this never reallocates.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

std::optional<std::u32string> decode_utf8_strict(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    // U+FFFD is also a legitimate character: only its own 3-byte form counts.
    if (cp == REPLACEMENT_CHARACTER && text.substr(start, pos - start) != "\xEF\xBF\xBD") return std::nullopt;
    out.push_back(cp);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  return decode_utf8_strict(text).has_value();
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced first, so that the four-byte branch below sees at most U+10FFFF.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = REPLACEMENT_CHARACTER;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
  return n;
}

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim_unicode_white_space(std::string_view text) {
  // begin at text.size() means no other character has been seen yet; end then stays 0, so empty or
  // all-blank text returns an empty string.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    if (!is_unicode_white_space(next_code_point(text, pos))) {
      if (begin == text.size()) begin = start;
      // Moves past each non-blank character, so it finally rests after the last one; white space
      // between words stays inside.
      end = pos;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

}  // namespace util
