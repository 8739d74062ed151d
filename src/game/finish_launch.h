// The completion of a game start: the answer of the launch or the join, and
// on success the game's surroundings: the monitor thread, the session handed
// to the game and the calling window's behaviour after a launch.
//
// Threads: runs on the launch or join task's worker; the window operations
// are marshalled to the main thread by the framework. Takes no lock itself.
#pragma once

#include <filesystem>
#include <optional>

#include "framework/app.h"
#include "game/game.h"
#include "service_config/service_config.h"
#include "session/session.h"
#include "settings/settings.h"
#include "util/error.h"
#include "util/json.h"

namespace game {

// What the preparation hands to the game start. `game_folder` is present only
// when the preparation ran to its end with a game-file list.
struct PreparedLaunch {
  session::GameSession game_session;
  std::optional<std::filesystem::path> game_folder;
};

// Turns the start's outcome into the answer (the LaunchResult JSON) or the
// start's sentence; on success starts the monitor and the game session and
// applies `after_launch` to `window`.
util::Result<util::Json> finish_launch(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                                       const framework::Window& window, PreparedLaunch prepared,
                                       LaunchOutcome<LaunchedGame> outcome,
                                       settings::AfterLaunch after_launch);

}  // namespace game
