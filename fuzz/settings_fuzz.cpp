// The settings file reader: what it reads writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = settings::read_settings_file(text);
  if (!read) return 0;
  auto again = settings::read_settings_file(settings::settings_file_text(*read));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
