/*
 * Converts text between UTF-8 and UTF-16 through code points, leaving ill-formed UTF-8 to
 * decode_utf8 and handling surrogate pairs here.
 */
#include "util/utf16.h"

#include "util/utf8.h"

namespace util {

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (char32_t cp : decode_utf8(text)) {
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose top bits 0x3D give 0xD83D and low ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // The low surrogate was consumed with its partner.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, REPLACEMENT_CHARACTER);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace util
