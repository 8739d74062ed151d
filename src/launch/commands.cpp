// The launch and join commands: their arguments are read in full before the
// bodies run on a runtime worker.
#include <array>

#include "commands/registry.h"
#include "game/game.h"
#include "launch/join.h"
#include "launch/launch.h"

namespace mavren {
namespace {

namespace jr = util::jsonread;

// JoinRequest: { matchId: string }.
util::Result<std::string> read_join_request(const util::Json& v) {
  // A name's position in this array is the index given to required() below, so a name added in
  // front of matchId would shift it.
  static constexpr std::array<std::string_view, 1> fields{"matchId"};
  auto r = MAVREN_TRY(jr::RecordReader::open(v, "JoinRequest", fields, true));
  return jr::read_string(*MAVREN_TRY(r.required(0)));
}

}  // namespace

void register_launch_commands(CommandRegistry& registry) {
  using SteamId = std::optional<std::string>;
  // The request itself must be present, while the id inside it may be none: SteamId is the
  // optional type that a.required yields here.
  registry.add<SteamId>(
      "launch_csgo", CommandMode::async,
      [](const Args& a) {
        return a.required<SteamId>(
            "request", [](const util::Json& v) { return game::read_expected_steam_id(v, "LaunchRequest"); });
      },
      [](CommandCall& call, SteamId expected) {
        return launch_csgo(call.app(), call.config, call.window(), expected);
      });
  registry.add<std::string>(
      "join_match", CommandMode::async,
      [](const Args& a) { return a.required<std::string>("request", read_join_request); },
      [](CommandCall& call, std::string match_id) {
        // The id arrives by value and is moved on, because join_match takes its own string.
        return join_match(call.app(), call.config, call.window(), std::move(match_id));
      });
}

}  // namespace mavren
