// UTF-16 for the Windows-shaped records (minidump strings, wait-chain object
// names). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

// UTF-8 (ill-formed sequences as U+FFFD) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8, each unpaired surrogate replaced by U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

}  // namespace util
