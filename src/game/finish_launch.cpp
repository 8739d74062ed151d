/*
 * Turns the result of a game start into the answer for the caller. A failed start is logged and
 * returned as an error before a thread, the session or the window is touched. After a successful
 * one the monitor thread takes over the prepared launch, then the session starts for the new
 * process, and the window is handled last.
 */
#include "game/finish_launch.h"

#include <fmt/format.h>

#include <memory>

#include "launch/launch.h"
#include "logs/logs.h"
#include "logs/panic.h"
#include "platform/thread.h"
#include "shell/shell.h"

namespace game {

util::Result<util::Json> finish_launch(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                                       const framework::Window& window, PreparedLaunch prepared,
                                       LaunchOutcome<LaunchedGame> outcome,
                                       settings::AfterLaunch after_launch) {
  if (!outcome) {
    logs::error(fmt::format("launch failed: {}", outcome.error().display()));
    return std::unexpected(outcome.error().to_error());
  }
  const LaunchedGame& launched = *outcome;
  logs::info(fmt::format("game started as process {}", launched.process_id));

  // Copied before `prepared` is moved away below; the monitor's token and the session start both
  // come from this copy.
  const session::GameSession game_session = prepared.game_session;
  // std::function wants a copyable body; the prepared launch moves in once.
  auto held = std::make_shared<PreparedLaunch>(std::move(prepared));
  // Captures are copies because the detached thread can outlive this call and its reference
  // parameters.
  auto monitor = platform::start_thread("mv-game-monitor", [app, config, token = game_session.token, held,
                                                            id = launched.process_id](std::stop_token) {
    mavren::monitor_game(app, config, token, std::move(*held), id);
  });
  if (!monitor) logs::fatal(monitor.error().log_text());
  monitor->detach();

  session::start_game_session(app, config, launched.game_folder, game_session, launched.process_id);

  // Window results are dropped: the game already runs, so a failed minimise must not turn the
  // answer into an error.
  switch (after_launch) {
    case settings::AfterLaunch::Minimize:
      (void)window.minimize();
      break;
    case settings::AfterLaunch::Tray:
      // Minimised instead where no tray icon is on screen to bring it back.
      (void)mavren::close_to_tray(window);
      break;
    case settings::AfterLaunch::Stay:
      break;
  }
  return util::Json::parse(to_json(LaunchResult{launched.started, launched.process_id}));
}

}  // namespace game
