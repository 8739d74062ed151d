// The registry stand-in's hive file reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)platform::hive_text_is_valid(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
