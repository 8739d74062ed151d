// The game's commands: the game state, the launcher status and the folder.
#include <array>

#include "commands/registry.h"
#include "game/game.h"

namespace game {

// LaunchRequest and LauncherStatusRequest: { expectedSteamId: string | null }.
util::Result<std::optional<std::string>> read_expected_steam_id(const util::Json& v,
                                                                std::string_view record) {
  namespace jr = util::jsonread;
  // The position in this array is the index `r.field` takes below, so a new name and its index
  // must change together.
  static constexpr std::array<std::string_view, 1> fields{"expectedSteamId"};
  auto r = MAVREN_TRY(jr::RecordReader::open(v, record, fields, true));
  return mavren::read_optional_string(r.field(0));
}

namespace {

using mavren::Args;
using mavren::CommandCall;
using mavren::CommandMode;
using util::Json;
using util::Result;

}  // namespace

// The typed commands register two functions: the first turns the raw arguments into a value, and
// the second receives that value already checked.
void register_commands(mavren::CommandRegistry& registry) {
  using SteamId = std::optional<std::string>;
  // A game that has started but not yet sent its first report still answers false.
  registry.add("game_running", CommandMode::sync,
               [](CommandCall&) -> Result<Json> { return Json(is_game_confirmed()); });
  registry.add<std::optional<SteamId>>(
      "launcher_status", CommandMode::sync,
      [](const Args& a) {
        return a.optional<SteamId>(
            "request", [](const Json& v) { return read_expected_steam_id(v, "LauncherStatusRequest"); });
      },
      [](CommandCall&, std::optional<SteamId> request) -> Result<Json> {
        // The outer optional is a request left out, the inner one a null `expectedSteamId`; both
        // reach the status as no expected account.
        return build_launcher_status(request.value_or(std::nullopt));
      });
  registry.add<std::string>(
      "set_game_directory", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("directory", mavren::read_string_arg); },
      [](CommandCall& call, std::string directory) -> Result<Json> {
        // A refusal, such as a game still running, returns from here, so null is answered only
        // once the folder is stored.
        MAVREN_TRY(save_game_directory(call.app(), directory));
        return Json(nullptr);
      });
}

}  // namespace game
