// The launcher's self-update: the update check, the auto-update thread, the
// launch gate and the install, over the status record of status.h and the
// self-updater of self_updater.h.
//
// Threads: the check, the gate and the install run on the caller's thread
// (runtime workers, or the auto-update thread through Runtime::block_on);
// `launcher_update_status` runs on the main thread. They take only
// `UPDATER_STATE.mutex`, briefly, and never with another lock held. One
// install at a time: `UPDATE_INSTALLING` is set by a compare-and-set.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "framework/app.h"
#include "updater/status.h"
#include "util/error.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace updater {

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMEOUT{120};
inline constexpr std::chrono::seconds UPDATE_CHECK_MAX_AGE{300};
inline constexpr std::chrono::seconds AUTO_UPDATE_RETRY_DELAY{60};
inline constexpr std::chrono::seconds AUTO_UPDATE_INTERVAL{1800};
inline constexpr uint64_t UPDATE_PROGRESS_STEP = 524'288;

inline constexpr std::string_view CHECK_FAILED =
    "Could not check for updates. Check your connection and try again.";
inline constexpr std::string_view UPDATE_TO_PLAY = "Update the launcher to play.";
inline constexpr std::string_view ALREADY_UP_TO_DATE = "The launcher is already up to date.";
inline constexpr std::string_view CLOSE_GAME_FIRST = "Close CS:GO first, then update the launcher.";
inline constexpr std::string_view INSTALL_FAILED = "The update could not be installed. Try again.";

// Asks the release manifest; records the answer (pending update, last check,
// status). Does nothing while an install runs. Fails with CHECK_FAILED.
util::Result<void> check_launcher_update(const framework::AppHandle& app);

// The auto-update thread's body: checks at once and after every 1800 s pause;
// with `autoUpdate` on, installs a pending update once the game is not
// running (testing every 60 s). Returns only when `stop` is requested.
void run_auto_update_loop(framework::AppHandle app, std::stop_token stop);

// The first step of every launch preparation: checks when the last successful
// check is missing or 300 s old or older, then refuses with UPDATE_TO_PLAY
// while an update is pending (starting a background install when
// `autoUpdate` is on).
util::Result<void> ensure_launch_allowed(const framework::AppHandle& app);

// Downloads, verifies and installs the pending update. On success the process
// has ended; returns at once (success) when another install runs or the
// record already shows a download.
util::Result<void> install_pending_update(const framework::AppHandle& app);

// A detached task's body: the install, its outcome dropped.
void install_in_background(framework::AppHandle app);

// The body of the command `install_launcher_update`.
util::Result<void> install_launcher_update(const framework::AppHandle& app);

// Registers `launcher_update_status` and `install_launcher_update`.
void register_commands(mavren::CommandRegistry& registry);

}  // namespace updater
