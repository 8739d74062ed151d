// UTF-8 text at the level of Unicode code points: decoding (lossy or checked),
// encoding, and the White_Space property. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one code point starting at `pos` and advances `pos` past it. An
// ill-formed sequence yields U+FFFD and consumes only its maximal subpart, so
// the next call starts at the first byte that could begin a new sequence (the
// Unicode and WHATWG practice). Requires pos < text.size().
char32_t next_code_point(std::string_view text, size_t& pos);

// Every code point of `text`; ill-formed sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);
// The code points of `text`, or none when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF, which
// are not scalar values, are written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

// The number of code points `decode_utf8` would produce.
size_t utf8_length(std::string_view text);

// Unicode's White_Space property (PropList.txt), all 25 code points.
bool is_unicode_white_space(char32_t cp);

// `text` without leading and trailing White_Space code points. The bytes in
// between are kept as they are, ill-formed sequences included.
std::string trim_unicode_white_space(std::string_view text);

}  // namespace util
