// Font files through FreeType: the sfnt test and the imported font's family
// name. Properties: a family name is valid UTF-8 of at most 128 bytes, holds
// no control character and neither starts nor ends with white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fonts/fonts.h"
#include "util/utf8.h"

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)fonts::is_sfnt_font(bytes);
  auto family = fonts::imported_font_family(bytes);
  if (!family) return 0;
  const std::string& name = *family;
  if (name.empty() || name.size() > fonts::kMaxFamilyNameBytes || !util::is_valid_utf8(name))
    __builtin_trap();
  std::u32string chars;
  for (size_t pos = 0; pos < name.size();) chars.push_back(util::next_code_point(name, pos));
  for (char32_t c : chars)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) __builtin_trap();
  if (is_white_space(chars.front()) || is_white_space(chars.back())) __builtin_trap();
  return 0;
}
