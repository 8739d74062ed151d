#include "platform/shell.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/thread.h"
#include "util/log_sink.h"

namespace platform {

namespace {

constexpr std::chrono::milliseconds kHelperWait{5000};

// What xdg-open's exit statuses mean, as its manual gives them.
std::string xdg_open_text(int code) {
  switch (code) {
    case 1:
      return "Error in command line syntax";
    case 2:
      return "One of the files passed on the command line did not exist";
    case 3:
      return "A required tool could not be found";
    case 4:
      return "The action failed";
    default:
      return "The helper program failed";
  }
}

// Starts a helper program from $PATH. A failure to start is the system's text
// with its number ("No such file or directory (os error 2)").
util::Result<int> start_helper(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  SpawnOptions options;
  options.search_path = true;
  options.quiet_stdout = true;
  options.quiet_stderr = quiet;
  auto spawned = spawn_program(program, args, options);
  if (!spawned)
    return util::fail(spawned.error().code,
                      spawned.error().detail.empty() ? spawned.error().message : spawned.error().detail,
                      spawned.error().message);
  return *spawned;
}

// How a helper ended, as an error; nothing when it did its work.
std::optional<util::Error> helper_failure(const std::string& program, const ChildExit& exit) {
  if (exit.status_unknown || exit.exit_code == 0) return std::nullopt;
  if (exit.exit_code)
    return util::Error(util::ErrorCode::failed,
                       xdg_open_text(*exit.exit_code) + " (os error " + std::to_string(*exit.exit_code) + ")",
                       program + " failed with exit code " + std::to_string(*exit.exit_code));
  return util::Error(util::ErrorCode::failed,
                     "The helper program was stopped (os error " + std::to_string(exit.signal) + ")",
                     program + " ended by signal " + std::to_string(exit.signal));
}

// Starts xdg-open and leaves it to a thread of its own, as the Windows shell
// call hands the target over without waiting for its handler: xdg-open may
// take seconds to start a browser, or stay for as long as the application it
// started, and the caller is often the main thread. Only a start that fails
// is answered; a failing exit is logged when it comes (without the target,
// which may be a sign-in address).
util::Result<void> open_with_xdg_open(const std::string& target) {
  const int pid = MAVREN_TRY(start_helper("xdg-open", {target}, false));
  run_detached([pid] {
    // Blocks without waking until xdg-open ends, however long it stays.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ChildExit exit;
    if (r != pid) {
      exit.status_unknown = true;
    } else if (WIFEXITED(status)) {
      exit.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit.signal = WTERMSIG(status);
    }
    if (auto failure = helper_failure("xdg-open", exit))
      util::log_line(util::LogLevel::warn, "xdg-open failed: " + failure->message);
  });
  return {};
}

// Runs a helper to its end, judged by its exit within the wait; one still
// running then is taken as having done its work and is reaped later.
util::Result<void> run_helper(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  const int pid = MAVREN_TRY(start_helper(program, args, quiet));
  auto exit = wait_child_for(pid, kHelperWait);
  if (!exit) {
    reap_in_background(pid);
    return {};
  }
  if (auto failure = helper_failure(program, *exit)) return util::fail(std::move(*failure));
  return {};
}

util::Result<std::filesystem::path> absolute_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec || abs.empty()) return util::fail("cannot make " + p.string() + " absolute: " + ec.message());
  return abs.lexically_normal();
}

// A file: URI for an absolute path: every byte outside the unreserved set and
// '/' percent-encoded (',' too, which dbus-send would split an array at).
std::string file_uri(const std::filesystem::path& abs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : abs.string()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 0x0f]);
    }
  }
  return uri;
}

}  // namespace

util::Result<void> shell_open(std::string_view target) {
  if (target.empty()) return util::fail("nothing to open");
  if (target.front() == '-') return util::fail("refusing to open a target that starts with '-'");
  if (target.find('\0') != std::string_view::npos) return util::fail("refusing to open a target with NUL");
  return open_with_xdg_open(std::string(target));
}

util::Result<void> select_in_file_manager(const std::filesystem::path& file) {
  auto abs = MAVREN_TRY(absolute_path(file));
  // --print-reply makes dbus-send wait for the answer, so a missing bus or a
  // missing file manager shows as a failure and we can fall back.
  auto shown =
      run_helper("dbus-send",
                 {"--session", "--print-reply", "--reply-timeout=4000", "--dest=org.freedesktop.FileManager1",
                  "--type=method_call", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(abs), "string:"},
                 true);
  if (shown) return {};
  return open_with_xdg_open(abs.parent_path().string());
}

util::Result<void> show_folder(const std::filesystem::path& folder) {
  auto abs = MAVREN_TRY(absolute_path(folder));
  return open_with_xdg_open(abs.string());
}

}  // namespace platform
