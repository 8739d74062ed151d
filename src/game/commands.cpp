// The game's commands. Launch and join are not built yet: their arguments are
// read in full, then the placeholder answers.
#include <array>

#include "commands/registry.h"
#include "game/game.h"

namespace game {
namespace {

using mavren::Args;
using mavren::CommandCall;
using mavren::CommandMode;
using util::Json;
using util::Result;
namespace jr = util::jsonread;

// LaunchRequest and LauncherStatusRequest: { expectedSteamId: string | null }.
Result<std::optional<std::string>> read_expected_steam_id(const Json& v, std::string_view record) {
  static constexpr std::array<std::string_view, 1> fields{"expectedSteamId"};
  auto r = MAVREN_TRY(jr::RecordReader::open(v, record, fields, true));
  return mavren::read_optional_string(r.field(0));
}

Result<std::string> read_join_request(const Json& v) {
  static constexpr std::array<std::string_view, 1> fields{"matchId"};
  auto r = MAVREN_TRY(jr::RecordReader::open(v, "JoinRequest", fields, true));
  return jr::read_string(*MAVREN_TRY(r.required(0)));
}

}  // namespace

void register_commands(mavren::CommandRegistry& registry) {
  using SteamId = std::optional<std::string>;
  registry.add<SteamId>(
      "launch_csgo", CommandMode::async,
      [](const Args& a) {
        return a.required<SteamId>("request",
                                   [](const Json& v) { return read_expected_steam_id(v, "LaunchRequest"); });
      },
      [](CommandCall&, SteamId) { return mavren::not_yet(); });
  registry.add<std::string>(
      "join_match", CommandMode::async,
      [](const Args& a) { return a.required<std::string>("request", read_join_request); },
      [](CommandCall&, std::string) { return mavren::not_yet(); });
  registry.add("game_running", CommandMode::sync,
               [](CommandCall&) -> Result<Json> { return Json(is_game_confirmed()); });
  registry.add<std::optional<SteamId>>(
      "launcher_status", CommandMode::sync,
      [](const Args& a) {
        return a.optional<SteamId>(
            "request", [](const Json& v) { return read_expected_steam_id(v, "LauncherStatusRequest"); });
      },
      [](CommandCall&, std::optional<SteamId> request) -> Result<Json> {
        return build_launcher_status(request.value_or(std::nullopt));
      });
  registry.add<std::string>(
      "set_game_directory", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("directory", mavren::read_string_arg); },
      [](CommandCall& call, std::string directory) -> Result<Json> {
        MAVREN_TRY(save_game_directory(call.app(), directory));
        return Json(nullptr);
      });
}

}  // namespace game
