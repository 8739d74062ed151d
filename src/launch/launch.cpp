/*
 * Prepares and starts the game, then watches the started process. prepare_launch passes the update
 * gate, gets a game token and readies the game folder, and its PreparedLaunch goes from
 * launch_csgo to the game start and on to finish_launch. monitor_game takes over a PreparedLaunch
 * and loops until the process is gone or a ban ends it, with a freeze step on each tick and a map
 * sync and an access check at longer intervals. Only the exit for a vanished process looks for an
 * early exit.
 */
#include "launch/launch.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "fonts/fonts.h"
#include "framework/clock.h"
#include "freeze/freeze.h"
#include "game/discovery.h"
#include "game/game.h"
#include "logs/logs.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "update/dxvk.h"
#include "update/game_files.h"
#include "updater/updater.h"
#include "workshop/workshop.h"

namespace mavren {
namespace {

using std::chrono::seconds;

constexpr seconds MONITOR_TICK{1};
constexpr seconds MAP_SYNC_PERIOD{120};
constexpr seconds ACCESS_CHECK_PERIOD{30};
// Compared with whole seconds rounded down: a game that lasted 19.9 s counts as 19 and is an early
// exit, one that lasted 20.0 s is not.
constexpr seconds EARLY_EXIT_LIMIT{20};

// MB_ICONWARNING | MB_TOPMOST and MB_ICONERROR | MB_TOPMOST.
constexpr uint32_t EARLY_EXIT_FLAGS = 0x40030;
constexpr uint32_t GAME_CLOSED_FLAGS = 0x40010;

constexpr const char* EARLY_EXIT_TEXT =
    "CS:GO closed right after starting, so the launcher switched off the AMD graphics fix on this PC.\n\n"
    "Press Play again.";

std::optional<game::path> search_game_folder() {
  return game::find_game_folder(game::find_steam_folder());
}

// The id is compared as well, so a different game process found later does not keep this monitor
// going.
bool still_running(uint32_t process_id) {
  auto running = game::running_game();
  return running && running->process_id == process_id;
}

}  // namespace

util::Result<game::PreparedLaunch> prepare_launch(const framework::AppHandle& app,
                                                  const ServiceConfig& config,
                                                  const framework::Window& window) {
  MAVREN_TRY(updater::ensure_launch_allowed(app));
  game::PreparedLaunch prepared{MAVREN_TRY(session::request_game_token(window, config)), std::nullopt};

  // Without a folder the game start answers its own sentence.
  const auto folder = search_game_folder();
  // game_folder stays empty here and when no file list is published; monitor_game then searches
  // for the folder itself.
  if (!folder) return prepared;
  const std::string& token = prepared.game_session.token;

  if (auto synced = workshop::sync_maps(*folder, token, app, config); !synced)
    logs::warn(fmt::format("workshop sync before launch: {}", synced.error().message));

  update::apply_dxvk_fix(*folder, settings::current_settings(app).launchOptions);

  auto list = MAVREN_TRY(update::fetch_game_file_list(config, token));
  if (std::holds_alternative<update::NoGameFileList>(list)) {
    MAVREN_TRY(fonts::apply_selected_font(app, *folder));
    logs::warn("no game file list is published, starting without a file check");
    return prepared;
  }

  auto planned = app.runtime().spawn_blocking(
      [folder = *folder, manifest = std::get<update::Manifest>(std::move(list))] {
        return update::plan_game_file_update(folder, manifest);
      });
  std::optional<update::GameFileUpdatePlan> plan;
  try {
    // get() rethrows what the task threw, and the catch turns it into the player's sentence. An
    // empty plan skips the install.
    plan = planned.get();
  } catch (...) {  // the planning task failed
    return util::fail(util::ErrorCode::failed, std::string(GAME_FILES_UNCHECKED));
  }
  if (plan) MAVREN_TRY(update::install_game_files(app, config, *folder, token, *plan));

  // Follows the install, so the font is applied to the files as the install left them.
  MAVREN_TRY(fonts::apply_selected_font(app, *folder));
  prepared.game_folder = *folder;
  return prepared;
}

util::Result<util::Json> launch_csgo(const framework::AppHandle& app, const ServiceConfig& config,
                                     const framework::Window& window,
                                     const std::optional<std::string>& expected_steam_id) {
  logs::info("launch requested");
  auto prepared = prepare_launch(app, config, window);
  if (!prepared) {
    logs::warn(prepared.error().message);
    return std::unexpected(prepared.error());
  }
  const auto after_launch = settings::current_settings(app).afterLaunch;
  const auto arguments = settings::game_arguments(app, window);
  auto outcome =
      game::launch_game(config, expected_steam_id, arguments, prepared->game_session, std::nullopt);
  return game::finish_launch(app, config, window, std::move(*prepared), std::move(outcome), after_launch);
}

void monitor_game(framework::AppHandle app, ServiceConfig config, std::string launch_token,
                  game::PreparedLaunch prepared, uint32_t process_id) {
  // The captured references stay valid because the call below runs the whole loop before this
  // function returns.
  const FreezeTick tick = [&app, &config](freeze::FreezeWatch& watch, uint32_t id) {
    freeze::run_freeze_tick(app, config, watch, id);
  };
  monitor_game(app, config, std::move(launch_token), std::move(prepared), process_id, tick);
}

void monitor_game(framework::AppHandle app, ServiceConfig config, std::string launch_token,
                  game::PreparedLaunch prepared, uint32_t process_id, const FreezeTick& freeze_tick) {
  const auto clock = framework::clock();
  freeze::FreezeWatch watch;
  const auto start = clock->now();
  // The access check is due on the first tick, the first map sync only after 120 seconds.
  auto next_access_check = start;
  auto next_map_sync = start + MAP_SYNC_PERIOD;
  auto play_token = [&launch_token] { return session::current_game_token().value_or(launch_token); };

  for (;;) {
    clock->sleep_for(MONITOR_TICK);
    if (!still_running(process_id)) break;

    freeze_tick(watch, process_id);

    const auto now = clock->now();
    if (now >= next_map_sync) {
      // Counted from now and not from the due time, so a long tick causes no burst: a sync due at
      // 120 s but reached at 130 s is next due at 250 s.
      next_map_sync = now + MAP_SYNC_PERIOD;
      auto folder = prepared.game_folder ? prepared.game_folder : search_game_folder();
      // Not awaited: the sync is a task of its own and logs its failure.
      if (folder) workshop::sync_workshop_while_playing(app, *folder, play_token(), config);
    }

    if (now >= next_access_check) {
      next_access_check = now + ACCESS_CHECK_PERIOD;
      const std::string token = play_token();
      const bool banned =
          app.runtime().block_on([&config, &token] { return session::is_game_access_banned(config, token); });
      if (banned) {
        // The game is ended before the notice, which blocks until dismissed. Returning afterwards
        // keeps a game killed within its first 20 seconds from being taken for an early exit.
        game::kill_running_game();
        session::remove_session_file();
        show_game_closed_notice(app, session::GAME_BANNED);
        return;
      }
    }
  }

  logs::info("the game closed");
  auto folder = prepared.game_folder ? prepared.game_folder : search_game_folder();
  // The folder is copied out first, since this clears the prepared launch before a message box can
  // hold the thread.
  prepared = {};
  const auto played = std::chrono::floor<seconds>(clock->now() - start);
  if (played < EARLY_EXIT_LIMIT && folder && update::disable_dxvk_after_early_exit(*folder))
    (void)show_message_box(app, std::nullopt, "MAVREN", EARLY_EXIT_TEXT, EARLY_EXIT_FLAGS);
}

// The reason is set between "because" and a full stop, so it must be a clause that reads on from
// there and brings no full stop of its own.
void show_game_closed_notice(const framework::AppHandle& app, std::string_view reason) {
  (void)show_message_box(app, std::nullopt, "MAVREN · ORMOLIND",
                         fmt::format("ORMOLIND closed CS:GO because {}.\n\nRemove the change and start the "
                                     "game from the launcher again.",
                                     reason),
                         GAME_CLOSED_FLAGS);
}

}  // namespace mavren
