// The match join: the token, the id, the lookup, then the hand-over to a
// confirmed game or a full start connected to the match server.
#include "launch/join.h"

#include <fmt/format.h>

#include "game/finish_launch.h"
#include "game/game.h"
#include "launch/launch.h"
#include "logs/logs.h"
#include "session/session.h"
#include "settings/settings.h"

namespace mavren {

util::Result<util::Json> join_match(const framework::AppHandle& app, const ServiceConfig& config,
                                    const framework::Window& window, std::string match_id) {
  logs::info(fmt::format("joining match {}", match_id));
  // Only the token's refusals matter here: a signed-out or banned player is
  // told so before anything about the match.
  MAVREN_TRY(session::request_game_token(window, config));
  if (!session::is_valid_match_id(match_id))
    return util::fail(util::ErrorCode::invalid, session::MATCH_UNAVAILABLE);
  const std::string address = MAVREN_TRY(session::find_match_server(window, config, match_id));

  if (game::is_game_confirmed()) {
    auto handed = game::join_running_game(address);
    if (!handed) return std::unexpected(handed.error().to_error());
    return util::Json(nullptr);
  }

  auto prepared = prepare_launch(app, config, window);
  if (!prepared) {
    logs::warn(prepared.error().message);
    return std::unexpected(prepared.error());
  }
  const settings::AfterLaunch after_launch = settings::current_settings(app).afterLaunch;
  // The account must be the one the service linked to the token, never one the page names.
  const std::optional<std::string> expected = prepared->game_session.steam64;
  const std::vector<std::string> arguments = settings::game_arguments(app, window);
  auto outcome = game::launch_game(config, expected, arguments, prepared->game_session, address);
  return game::finish_launch(app, config, window, std::move(*prepared), std::move(outcome), after_launch);
}

}  // namespace mavren
