// The strict JSON reader: any text is read or refused without a crash, and
// what it reads writes back to a text it reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = util::parse_json_strict(text);
  if (!value) return 0;
  const std::string compact = util::to_compact_json(*value);
  auto again = util::parse_json_strict(compact);
  if (!again || *again != *value) __builtin_trap();
  (void)util::to_pretty_json(*value);
  (void)util::jsonread::describe(*value);
  return 0;
}
