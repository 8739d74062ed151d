// The bridge's message reading and the argument readers the commands use on
// its payload (strings, integers, booleans, enums, records). Property: a
// call that reads writes back to a message that reads as the same call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "framework/page_message.h"
#include "util/json.h"

namespace jr = util::jsonread;

namespace {

// The payload goes under "bytes" or "args" to match the form the call holds, and "key" is written
// only when there is one, so an absent key stays absent on the second reading.
std::string written(const framework::PageCall& call) {
  util::Json m = {{"cmd", call.command}};
  if (call.key) m["key"] = *call.key;
  if (const auto* bytes = std::get_if<framework::BytesPayload>(&call.payload))
    m["bytes"] = bytes->bytes;
  else
    m["args"] = std::get<util::Json>(call.payload);
  return util::to_compact_json(m);
}

bool same(const framework::PageCall& a, const framework::PageCall& b) {
  // The forms are compared before the contents, so the std::get calls on b below cannot throw for
  // holding the other form.
  if (a.command != b.command || a.key != b.key || a.payload.index() != b.payload.index()) return false;
  if (const auto* bytes = std::get_if<framework::BytesPayload>(&a.payload))
    return bytes->bytes == std::get<framework::BytesPayload>(b.payload).bytes;
  return std::get<util::Json>(a.payload) == std::get<util::Json>(b.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = framework::read_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  auto again = framework::read_page_message(written(*call));
  if (!again || !same(*again, *call)) __builtin_trap();
  const auto* args = std::get_if<util::Json>(&call->payload);
  // A bytes payload, or args that are no object, has no members to hand to the readers; the round
  // trip above was the whole test.
  if (!args || !args->is_object()) return 0;
  static constexpr std::array<std::string_view, 3> fields{"expectedSteamId", "width", "height"};
  static constexpr std::array<std::string_view, 3> variants{"fullscreen", "windowed", "borderless"};
  // Each member goes through every reader whatever its type. The results are dropped: a refusal is
  // as good as a value, and only a crash counts.
  for (auto it = args->begin(); it != args->end(); ++it) {
    const util::Json& v = it.value();
    (void)jr::read_string(v);
    (void)jr::read_unsigned(v, 0xFFFFFFFFu, "u32");
    (void)jr::read_i64(v);
    (void)jr::read_bool(v);
    (void)jr::read_variant(v, variants);
    // The field indexes 0 to 2 follow the order of `fields`.
    for (bool deny : {false, true}) {
      auto record = jr::RecordReader::open(v, "Request", fields, deny, 1);
      if (record)
        for (size_t i = 0; i < fields.size(); ++i) (void)record->required(i);
    }
  }
  return 0;
}
