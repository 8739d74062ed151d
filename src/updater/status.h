// The self-update status: the record the page sees (`LauncherUpdateStatus`,
// also the "launcher-update" event's payload), the one process-wide lock
// around it, the pending update and the instant of the last successful check
// (`UPDATER_STATE`), the flag of a running install (`UPDATE_INSTALLING`) and
// the six operations that change the record and send it to window "main".
//
// Threads: any thread. `UPDATER_STATE.mutex` is held only for field changes
// and copies, never across an emit, a log line, a settings read or another
// lock, so it has no order with any other lock. The event goes out after the
// lock is released; each carries a whole record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/clock.h"
#include "updater/self_updater.h"
#include "util/json.h"

namespace updater {

enum class UpdateState { current, available, downloading, failed };
std::string_view to_string(UpdateState state);

struct LauncherUpdateStatus {
  UpdateState status = UpdateState::current;
  std::optional<std::string> version;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
  bool game_running = false;
  bool operator==(const LauncherUpdateStatus&) const = default;
};

// Compact JSON, all six keys in order, absent values as null.
std::string to_json(const LauncherUpdateStatus& s);
util::Json to_json_value(const LauncherUpdateStatus& s);

struct UpdaterState {
  LauncherUpdateStatus status_record;
  std::optional<Update> pending_update;
  std::optional<framework::Clock::time_point> last_check;  // on framework::clock()
};

struct UpdaterStateLock {
  std::mutex mutex;
  UpdaterState state;
};

extern UpdaterStateLock& UPDATER_STATE;
extern std::atomic<bool> UPDATE_INSTALLING;

inline constexpr std::string_view UPDATE_EVENT = "launcher-update";

// The six status operations. Each reads GAME_RUNNING once, changes the record
// under the lock, copies it and emits the copy to window "main"; a failed
// emit is dropped. None fails toward its caller.
void report_up_to_date(const framework::AppHandle& app);
void report_update_available(const framework::AppHandle& app, std::string version);
void report_download_started(const framework::AppHandle& app);
void report_download_progress(const framework::AppHandle& app, uint64_t downloaded,
                              std::optional<uint64_t> total);
void report_update_failed(const framework::AppHandle& app, std::string_view message);
void emit_update_status(const framework::AppHandle& app);

// The body of `launcher_update_status`: a copy of the record with
// `gameRunning` read live. Sends nothing and changes nothing.
LauncherUpdateStatus update_status_snapshot();

// Tests: back to the values of process start.
void reset_updater_state_for_tests();

}  // namespace updater
