// The game the launcher starts: the checks and command line of a start, the
// claim GAME_RUNNING (a start passed its test-and-set and its process has not
// ended), the record CURRENT_GAME of the latest start, the two named events
// through which the game's anti-cheat reports, the kill-on-close job that ties
// the game to the launcher, and the watcher thread of each start.
//
// Threads: launch_game and join_running_game run on a launch or join task's
// worker and block it; one detached watcher thread per started game owns the
// child process and the start's events. CURRENT_GAME is held only to replace
// or copy the record, never across an emit; HEARTBEAT_LOCK comes before it.
// The record's two flags are atomics the watcher writes without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/discovery.h"
#include "platform/child_process.h"
#include "platform/named_event.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace framework {
class AppHandle;
}

namespace session {
struct GameSession;
}

namespace game {

struct GameRecord {
  std::string executable;
  uint32_t process_id = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> reported{false};
};

extern std::atomic<bool> GAME_RUNNING;

struct CurrentGame {
  std::mutex mutex;
  std::shared_ptr<GameRecord> record;  // none before the first start
};
extern CurrentGame& CURRENT_GAME;

// True when CURRENT_GAME holds a record whose running and reported flags are
// both set. Takes CURRENT_GAME's lock only for the test.
bool is_game_confirmed();

// Ends the recorded running game (SIGKILL: POSIX has no exit code to give).
// Failures are ignored and nothing is awaited; the watcher sees the end.
void kill_running_game();

// The failures of a game start; `display()` is the sentence the page gets.
enum class LaunchErrorKind {
  AlreadyRunning,
  SteamNotFound,
  GameNotFound,
  GameFilesMissing,
  AccountMismatch,
  NoActiveAccount,
  InvalidServerAddress,
  NotRunning,
  StartFailed,
};
struct LaunchError {
  LaunchErrorKind kind = LaunchErrorKind::StartFailed;
  std::string text;    // StartFailed's text
  std::string detail;  // for the log only
  std::string display() const;
  util::Error to_error() const;  // code + display() + detail
  bool operator==(const LaunchError&) const = default;
};
template <class T>
using LaunchOutcome = std::expected<T, LaunchError>;

struct LaunchedGame {
  uint32_t process_id = 0;
  bool started = false;  // already confirmed when the answer was built
  std::filesystem::path game_folder;
};

struct RunningGame {
  uint32_t process_id = 0;
  std::filesystem::path executable;
};

// The launch command's answer: {"started":bool,"processId":number}.
struct LaunchResult {
  bool started = false;
  uint32_t processId = 0;
};
std::string to_json(const LaunchResult& result);

// The names of a start's events; `id` is 32 lower-case hex digits.
std::string report_event_name(std::string_view id);
std::string stop_event_name(std::string_view id);

// The claim of one start: its two events. Dropping an armed guard closes them
// and clears GAME_RUNNING.
class GameStartGuard {
 public:
  GameStartGuard(platform::NamedEvent report, platform::NamedEvent stop)
      : report(std::move(report)), stop(std::move(stop)) {}
  ~GameStartGuard() { release(); }
  GameStartGuard(GameStartGuard&& other) noexcept;
  GameStartGuard& operator=(GameStartGuard&&) = delete;
  GameStartGuard(const GameStartGuard&) = delete;
  GameStartGuard& operator=(const GameStartGuard&) = delete;
  // Closes both events, then clears GAME_RUNNING (once).
  void release();

  platform::NamedEvent report;
  platform::NamedEvent stop;

 private:
  bool armed_ = true;
};

// Starts the game: the nine checks in order (the first failure ends the start
// and nothing else happens), then the claim, the events and the process in
// the launcher's job, the record and its watcher. `config` gives the API base
// the game's environment names.
LaunchOutcome<LaunchedGame> launch_game(const mavren::ServiceConfig& config,
                                        const std::optional<std::string>& expected_id,
                                        const std::vector<std::string>& game_arguments,
                                        const session::GameSession& session,
                                        const std::optional<std::string>& server_address);

// Hands a server to the running game: a second csgo.exe with -hijack, which
// the running game takes the address from. Nothing of it is kept.
LaunchOutcome<void> join_running_game(const std::string& server_address);

// The recorded game while its `running` flag is set.
std::optional<RunningGame> running_game();

// The game's command line for a start (without the program itself).
std::vector<std::string> game_command_arguments(const path& game_folder,
                                                const std::vector<std::string>& game_arguments,
                                                const std::optional<std::string>& server_address);

// True when a game argument or csgo/cfg/autoexec.cfg holds the token fps_max.
bool has_fps_max_override(const path& game_folder, const std::vector<std::string>& game_arguments);
// The token test itself, over one text.
bool text_has_fps_max_token(std::string_view text);

// The text unchanged when it is a server address the game may connect to.
LaunchOutcome<std::string> validate_server_address(std::string_view text);

// Claims the start (test-and-set of GAME_RUNNING), creates the two events and
// adds their names to the command's environment. The error is a sentence.
std::expected<GameStartGuard, std::string> prepare_game_start(platform::ProcessSpec& command);

// The folder of the game's named events, looked at once at start-up: when
// it is not this user's alone (another user made it first, say), the log and the standard error say so (every
// game start will fail until it is gone); the launcher runs on.
void check_event_folder();

// Stores the record of a started game and starts its watcher thread.
void record_started_game(GameStartGuard guard, platform::ChildProcess child, const path& executable);

// The watcher's body: reports and the end of the game.
void watch_game_process(platform::ChildProcess child, std::shared_ptr<GameRecord> record,
                        GameStartGuard guard);

// The launcher's job, created on first use; none when it cannot be.
platform::KillOnCloseJob* launcher_job();
// The job binds a child at its birth; this logs when the child is unbound.
void bind_to_launcher_job(const platform::ChildProcess& child);

// The reader of LaunchRequest and LauncherStatusRequest (`record` names it in
// the reader's error): { expectedSteamId: string | null }.
util::Result<std::optional<std::string>> read_expected_steam_id(const util::Json& v, std::string_view record);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace game
