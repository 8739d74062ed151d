// The game start: its checks, its command line and environment, the claim
// and the events, the process in the launcher's job; the hand-over of a
// server to a running game.
#include <fmt/format.h>

#include <cstdio>

#include "game/game.h"
#include "logs/logs.h"
#include "session/session.h"
#include "util/hex.h"
#include "util/random.h"

namespace game {

namespace {

// Starts the game, or hands a server address to one that already runs. launch_game makes its
// checks first and changes nothing while they fail; then prepare_game_start claims GAME_RUNNING,
// creates the two events and adds their names to the child's environment. The guard it returns
// holds the claim and the events until record_started_game takes them together with the process,
// and a failed start gives them back through release. join_running_game needs neither claim nor
// events. Failures travel as a LaunchErrorKind, which display turns into text and to_error into an
// error code.
constexpr std::string_view kAlreadyStarting = "MAVREN is already starting or running";

LaunchError fail_with(LaunchErrorKind kind) {
  return LaunchError{kind, {}, {}};
}

// The text becomes part of the sentence display builds; the detail stays out of that sentence and
// comes out only through to_error.
LaunchError start_failed(std::string text, std::string detail = {}) {
  return LaunchError{LaunchErrorKind::StartFailed, std::move(text), std::move(detail)};
}

// 17 to 19 ASCII digits: a Steam id the account check can compare.
bool plausible_steam_id(const std::optional<std::string>& id) {
  // A missing id fails here, so the loop below can dereference it.
  if (!id || id->size() < 17 || id->size() > 19) return false;
  for (char c : *id)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string LaunchError::display() const {
  switch (kind) {
    case LaunchErrorKind::AlreadyRunning:
      return "MAVREN is already running";
    case LaunchErrorKind::SteamNotFound:
      return "Steam could not be found";
    case LaunchErrorKind::GameNotFound:
      return "The MAVREN game files could not be found";
    case LaunchErrorKind::GameFilesMissing:
      return "The MAVREN game files are missing from the game folder";
    case LaunchErrorKind::AccountMismatch:
      return "The active Steam account does not match this profile";
    case LaunchErrorKind::NoActiveAccount:
      return "Steam has no active account available to verify";
    case LaunchErrorKind::InvalidServerAddress:
      return "The server address is invalid";
    case LaunchErrorKind::NotRunning:
      return "MAVREN is not running";
    case LaunchErrorKind::StartFailed:
      return fmt::format("MAVREN could not be started: {}", text);
  }
  // Reached only by a kind without a case above, since each case returns.
  return "MAVREN could not be started";
}

// Several kinds share one code, so a caller that must tell them apart needs the kind or the
// message. The detail is empty for kinds made by fail_with.
util::Error LaunchError::to_error() const {
  util::ErrorCode code = util::ErrorCode::failed;
  switch (kind) {
    case LaunchErrorKind::AlreadyRunning:
      code = util::ErrorCode::in_use;
      break;
    case LaunchErrorKind::SteamNotFound:
    case LaunchErrorKind::GameNotFound:
    case LaunchErrorKind::GameFilesMissing:
    case LaunchErrorKind::NotRunning:
      code = util::ErrorCode::not_found;
      break;
    case LaunchErrorKind::AccountMismatch:
    case LaunchErrorKind::NoActiveAccount:
      code = util::ErrorCode::refused;
      break;
    case LaunchErrorKind::InvalidServerAddress:
      code = util::ErrorCode::invalid;
      break;
    case LaunchErrorKind::StartFailed:
      code = util::ErrorCode::io;
      break;
  }
  return util::Error(code, display(), detail);
}

std::string to_json(const LaunchResult& result) {
  util::Json j = util::Json::object();
  j["started"] = result.started;
  j["processId"] = result.processId;
  return util::to_compact_json(j);
}

// Both names are built from one id and differ only in the suffix: id "ab12" gives
// Local\MAVREN.Ormolind.ab12.Report here and the same with .Stop below.
std::string report_event_name(std::string_view id) {
  return fmt::format("Local\\MAVREN.Ormolind.{}.Report", id);
}

std::string stop_event_name(std::string_view id) {
  return fmt::format("Local\\MAVREN.Ormolind.{}.Stop", id);
}

// The exchange disarms the source, so a later release on it returns at once and cannot clear the
// claim that now belongs to the new guard.
GameStartGuard::GameStartGuard(GameStartGuard&& other) noexcept
    : report(std::move(other.report)),
      stop(std::move(other.stop)),
      armed_(std::exchange(other.armed_, false)) {}

// A second call does nothing. The events are let go before the flag is cleared, so a start that
// wins the flag next does not overlap with the events of this one.
void GameStartGuard::release() {
  if (!armed_) return;
  armed_ = false;
  report = platform::NamedEvent();
  stop = platform::NamedEvent();
  GAME_RUNNING.store(false);
}

// Order matters to a reader of the result: fixed options, the frame limit, the caller's arguments,
// the server last. With no override, arguments {"-high"} and server S it yields -steam -novid
// +fps_max 0 -high +connect S.
std::vector<std::string> game_command_arguments(const path& game_folder,
                                                const std::vector<std::string>& game_arguments,
                                                const std::optional<std::string>& server_address) {
  std::vector<std::string> args{"-steam", "-novid"};
  // Added only when no override is found for this folder and these arguments, so a limit the
  // player set is not replaced.
  if (!has_fps_max_override(game_folder, game_arguments)) {
    args.emplace_back("+fps_max");
    args.emplace_back("0");
  }
  args.insert(args.end(), game_arguments.begin(), game_arguments.end());
  if (server_address) {
    args.emplace_back("+connect");
    args.push_back(*server_address);
  }
  return args;
}

namespace {

std::string event_folder_taken(const util::Error& error) {
  return "the game cannot be started while the folder of its events is not this user's alone: " +
         error.detail;
}

}  // namespace

void check_event_folder() {
  auto folder = platform::NamedEvent::folder();
  // Only a refusal is reported; a folder that fails for another reason passes silently here, and
  // creating the events reports it at the start itself.
  if (folder || folder.error().code != util::ErrorCode::refused) return;
  const std::string line = event_folder_taken(folder.error());
  logs::write_line(logs::Level::Error, line);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Claims the start and extends the command. The guard exists only on success, so each failure
// after the claim has to undo it by hand.
std::expected<GameStartGuard, std::string> prepare_game_start(platform::ProcessSpec& command) {
  bool expected = false;
  // The flag goes from false to true in one atomic step: of two callers at once, one wins and the
  // other leaves without having touched anything.
  if (!GAME_RUNNING.compare_exchange_strong(expected, true))
    return std::unexpected(std::string(kAlreadyStarting));
  std::string id;
  // 16 random bytes become 32 hex digits, new for each start, so the event names do not meet those
  // of an earlier game.
  util::hex_lower(util::random_bytes(16), id);
  auto report = platform::NamedEvent::create(report_event_name(id));
  if (!report) {
    // The returned string carries only the message, so the detail of a refusal is logged here or
    // lost.
    if (report.error().code == util::ErrorCode::refused)
      logs::write_line(logs::Level::Error, event_folder_taken(report.error()));
    // Without this the flag would stay set and later starts would be turned away although no game
    // runs.
    GAME_RUNNING.store(false);
    return std::unexpected(report.error().message);
  }
  auto stop = platform::NamedEvent::create(stop_event_name(id));
  if (!stop) {
    // Same order as in release: first the event, then the claim.
    report = platform::NamedEvent();
    GAME_RUNNING.store(false);
    return std::unexpected(stop.error().message);
  }
  // Added only once both events exist, so a failed call leaves the command as it was.
  command.env.emplace_back("MAVREN_ORMOLIND_REPORT_EVENT", report->name());
  command.env.emplace_back("MAVREN_ORMOLIND_STOP_EVENT", stop->name());
  return GameStartGuard(std::move(*report), std::move(*stop));
}

LaunchOutcome<LaunchedGame> launch_game(const mavren::ServiceConfig& config,
                                        const std::optional<std::string>& expected_id,
                                        const std::vector<std::string>& game_arguments,
                                        const session::GameSession& session,
                                        const std::optional<std::string>& server_address) {
  // A plain read: two starts may both pass it; the claim below settles them.
  if (GAME_RUNNING.load()) return std::unexpected(fail_with(LaunchErrorKind::AlreadyRunning));
  const auto steam = find_steam_folder();
  if (!steam) return std::unexpected(fail_with(LaunchErrorKind::SteamNotFound));
  const auto folder = find_game_folder(steam);
  if (!folder) return std::unexpected(fail_with(LaunchErrorKind::GameNotFound));
  if (!gc_installed(*folder)) return std::unexpected(fail_with(LaunchErrorKind::GameFilesMissing));
  // Has to come before the comparisons below, which dereference expected_id.
  if (!plausible_steam_id(expected_id)) return std::unexpected(fail_with(LaunchErrorKind::NoActiveAccount));
  const auto active = active_steam_account(*steam);
  if (!active) return std::unexpected(fail_with(LaunchErrorKind::NoActiveAccount));
  if (*active != *expected_id) return std::unexpected(fail_with(LaunchErrorKind::AccountMismatch));
  // The session must belong to the same account too, because its data goes into the game's
  // environment below.
  if (session.steam64 != *expected_id) return std::unexpected(fail_with(LaunchErrorKind::AccountMismatch));
  if (server_address && !validate_server_address(*server_address))
    return std::unexpected(fail_with(LaunchErrorKind::InvalidServerAddress));

  const path exe = *folder / "csgo.exe";
  platform::ProcessSpec command{
      exe, game_command_arguments(*folder, game_arguments, server_address), *folder, {}};
  for (auto& pair : session::game_environment(config, session)) command.env.push_back(std::move(pair));
  // The claim comes after the checks, so none of their early returns has anything to undo.
  auto guard = prepare_game_start(command);
  if (!guard) return std::unexpected(start_failed(guard.error()));

  platform::KillOnCloseJob* job = launcher_job();
  // Without a launcher job the process starts on its own; in both cases it is passed to
  // bind_to_launcher_job afterwards.
  auto child = job ? job->start_process(command) : platform::start_process(command);
  if (!child) {
    guard->release();
    return std::unexpected(start_failed(child.error().message, child.error().detail));
  }
  // Read now, because the child is moved away before the result is built.
  const uint32_t pid = child->id();
  bind_to_launcher_job(*child);
  (void)platform::allow_set_foreground(pid);  // focus is the desktop's to give here
  // The claim, the events and the process change hands together; from here on this function no
  // longer gives the claim back.
  record_started_game(std::move(*guard), std::move(*child), exe);
  return LaunchedGame{pid, is_game_confirmed(), *folder};
}

// Starts a second csgo.exe that passes the address on. It uses the validated form of the address,
// not the caller's string.
LaunchOutcome<void> join_running_game(const std::string& server_address) {
  auto address = validate_server_address(server_address);
  if (!address) return std::unexpected(address.error());
  const auto game = running_game();
  // The folder is taken from the running executable, so the hand-over goes to the installation in
  // use without a new search.
  if (!game || !game->executable.has_parent_path())
    return std::unexpected(fail_with(LaunchErrorKind::NotRunning));
  const path folder = game->executable.parent_path();
  auto child =
      platform::start_process({folder / "csgo.exe", {"-steam", "-hijack", "+connect", *address}, folder, {}});
  if (!child) return std::unexpected(start_failed(child.error().message, child.error().detail));
  return {};  // the handle goes at once; the process is reaped when it ends
}

}  // namespace game
