// The application/x-www-form-urlencoded parser and percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A raw & separates pairs, so a name can hold one only by decoding %26: "a%26b=1" may give the
  // name "a&b", "a&b=1" must not.
  for (const auto& [name, value] : util::parse_form_urlencoded(text))
    if (name.find('&') != std::string::npos && text.find("%26") == std::string_view::npos) __builtin_trap();
  (void)util::percent_decode(text);
  return 0;
}
