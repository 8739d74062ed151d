// set_presence: the page describes what the player is doing.
#include <array>

#include "commands/registry.h"
#include "presence/presence.h"

namespace mavren {
namespace {

namespace jr = util::jsonread;

util::Result<PresenceRequest> read_presence_request(const util::Json& v) {
  // The numbers passed to required and field below are positions in this list, so reordering the
  // names means renumbering the reads.
  static constexpr std::array<std::string_view, 5> fields{"details", "state", "partySize", "partyMax",
                                                          "since"};
  auto r = MAVREN_TRY(jr::RecordReader::open(v, "PresenceRequest", fields, false));
  PresenceRequest p;
  p.details = MAVREN_TRY(jr::read_string(*MAVREN_TRY(r.required(0))));
  p.state = MAVREN_TRY(read_optional_string(r.field(1)));
  // The bound of 255 lets the cast to uint8_t keep the value. A party of 3 with a maximum of 200
  // parses here; clean_request drops it later.
  if (auto size = MAVREN_TRY(read_optional_unsigned(r.field(2), 255, "u8")))
    p.partySize = static_cast<uint8_t>(*size);
  if (auto max = MAVREN_TRY(read_optional_unsigned(r.field(3), 255, "u8")))
    p.partyMax = static_cast<uint8_t>(*max);
  // An absent since and an explicit null both leave p.since empty.
  if (const util::Json* s = r.field(4); s && !s->is_null()) p.since = MAVREN_TRY(jr::read_i64(*s));
  return p;
}

}  // namespace

void register_presence_commands(CommandRegistry& registry) {
  registry.add<std::optional<PresenceRequest>>(
      "set_presence", CommandMode::sync,
      [](const Args& a) { return a.optional<PresenceRequest>("request", read_presence_request); },
      [](CommandCall&, std::optional<PresenceRequest> request) -> util::Result<util::Json> {
        // An empty request is passed on too: it clears the stored one and brings back the default
        // presence.
        set_presence_request(std::move(request));
        return util::Json(nullptr);
      });
}

}  // namespace mavren
