// The bridge's message reading and the argument readers the commands use on
// its payload (strings, integers, booleans, enums, records).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/page_message.h"
#include "util/json.h"

namespace jr = util::jsonread;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = framework::read_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  const auto* args = std::get_if<util::Json>(&call->payload);
  if (!args || !args->is_object()) return 0;
  static constexpr std::array<std::string_view, 3> fields{"expectedSteamId", "width", "height"};
  static constexpr std::array<std::string_view, 3> variants{"fullscreen", "windowed", "borderless"};
  for (auto it = args->begin(); it != args->end(); ++it) {
    const util::Json& v = it.value();
    (void)jr::read_string(v);
    (void)jr::read_unsigned(v, 0xFFFFFFFFu, "u32");
    (void)jr::read_i64(v);
    (void)jr::read_bool(v);
    (void)jr::read_variant(v, variants);
    for (bool deny : {false, true}) {
      auto record = jr::RecordReader::open(v, "Request", fields, deny, 1);
      if (record)
        for (size_t i = 0; i < fields.size(); ++i) (void)record->required(i);
    }
  }
  return 0;
}
