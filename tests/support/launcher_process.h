// The real launcher binary as a child process, for end-to-end tests under Xvfb.
//
// LauncherUser is a fresh user for one or more launches (temp_user.h): HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700) in
// a temporary folder, an optional APPDATA there too, and a folder of recording
// `xdg-open`/`dbus-send`/`gio` first on PATH; DISPLAY and the session bus come
// from the test's own environment. A test whose stand-ins take the build's
// fixed ports calls isolate_network_namespace() (netns.h) first. Its destructor kills, by process id, every
// process still carrying its HOME (a copy the launcher restarted itself, WebKit helpers), then removes the
// folder.
//
// LauncherProcess is one start of the binary (fork + exec with an argv vector;
// the child dies with the test thread that started it). Its destructor kills
// and reaps the child when it still runs.
//
// Threads: these are plain objects for the test's main thread; nothing here
// starts a thread or takes a lock. Every wait takes a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/paths.h"

namespace testsupport {

using std::chrono::milliseconds;

// The loopback ports this build's site and API addresses name (build_config.h).
uint16_t configured_site_port();
uint16_t configured_api_port();

// The launcher binary's real path (symbolic links resolved), as it names itself.
std::filesystem::path launcher_real_path();

class LauncherUser {
 public:
  struct Options {
    bool appdata = false;  // set APPDATA to <home>/AppData/Roaming
  };
  LauncherUser();
  explicit LauncherUser(Options options);
  ~LauncherUser();
  LauncherUser(const LauncherUser&) = delete;
  LauncherUser& operator=(const LauncherUser&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path config_home() const { return home() / ".config"; }
  std::filesystem::path data_home() const { return home() / ".local/share"; }
  std::filesystem::path runtime_dir() const { return home() / "run"; }
  std::optional<std::filesystem::path> appdata() const;
  // $XDG_CONFIG_HOME/com.mavrencsgo.launcher (settings, game folder, icon).
  std::filesystem::path roaming_dir() const;
  std::filesystem::path log_file() const;
  // The registry stand-in's current-user hive.
  std::filesystem::path registry_file() const;
  // $APPDATA/com.mavrencsgo.launcher/software-render, with the roaming folder
  // ($XDG_CONFIG_HOME) standing in for an unset APPDATA.
  std::filesystem::path software_render_marker() const;

  // Environment of the launches, beyond the fresh folders (nullopt unsets).
  void set_env(const std::string& name, std::optional<std::string> value);
  // The whole environment a launch gets, as NAME=VALUE entries.
  std::vector<std::string> environment() const;

  // Writes bytes to roaming_dir()/rel, creating its folders.
  void write_roaming_file(const std::string& rel, std::string_view bytes) const;

  // Argument vectors the fake opener programs were started with.
  std::vector<std::vector<std::string>> opened() const;

  // Ids of running processes started under this user (HOME matches), and
  // those of them that run the launcher binary.
  std::vector<pid_t> processes() const;
  std::vector<pid_t> launcher_processes() const;

 private:
  TempDir home_;
  Options options_;
  std::map<std::string, std::optional<std::string>> overrides_;
};

struct ExitStatus {
  std::optional<int> code;  // set when the process exited
  int signal = 0;           // set when a signal ended it
  bool operator==(const ExitStatus&) const = default;
};
std::string describe(const ExitStatus& status);

class LauncherProcess {
 public:
  // Starts the launcher binary with argv = {binary, args...}. Its standard
  // output and error go to <home>/launch-N.out. Throws when it cannot start.
  LauncherProcess(const LauncherUser& user, std::vector<std::string> args = {});
  // The same with another copy of the binary, started in `working_dir` (the
  // test's own when empty).
  LauncherProcess(const LauncherUser& user, std::vector<std::string> args,
                  const std::filesystem::path& binary, const std::filesystem::path& working_dir = {});
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // How the process ended, once it has; none when the deadline passed first.
  std::optional<ExitStatus> wait_exit(milliseconds timeout);
  void send_signal(int sig);
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  ExitStatus stop(milliseconds grace = milliseconds(5000));
  // What the process wrote to its standard output and error so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  std::filesystem::path output_file_;
};

// ---- other processes -----------------------------------------------------------

// True while the process exists and is no zombie.
bool process_alive(pid_t pid);
// Waits until process_alive turns false; false when the deadline passed first.
bool wait_process_gone(pid_t pid, milliseconds timeout);
// The processor time (user and system) one thread of a process has used so
// far: a bound on work that holds no wall-clock assumption. None when unreadable.
std::optional<milliseconds> thread_cpu_time(pid_t pid, pid_t tid);
// The NAME=VALUE entries a process was started with; empty when unreadable.
std::vector<std::string> process_environment(pid_t pid);
// Whether a thread of the process carries the name (comm) `name`; false when
// the process is gone.
bool has_thread_named(pid_t pid, std::string_view name);
// Ids of the running children of a process whose name (comm) starts with `prefix`.
std::vector<pid_t> child_processes(pid_t parent, std::string_view prefix);
// Ends the WebKit processes this program started (SIGKILL) and waits, up to
// 10 s, until they are gone: a web view's network process writes into its
// data folder as it ends, so it must be gone before a test removes that folder.
void end_web_processes();

// ---- the log ---------------------------------------------------------------------

struct LogLine {
  std::string timestamp, level, message;
};
// launcher.log split into lines (no line feeds); empty when there is no file.
std::vector<std::string> log_text_lines(const LauncherUser& user);
// The same, split at the first two spaces after the 20-character timestamp.
std::vector<LogLine> log_lines(const LauncherUser& user);
size_t count_log_messages(const LauncherUser& user, std::string_view message);
// Waits until at least `count` lines carry exactly `message`; false at the deadline.
bool wait_for_log_message(const LauncherUser& user, std::string_view message, milliseconds timeout,
                          size_t count = 1);
// The log as one string, for failure messages.
std::string log_dump(const LauncherUser& user);
// The log line of a launcher start: "launcher <version> started on linux <arch>".
std::string started_message();

// ---- files the launcher writes -----------------------------------------------------

// A REG_SZ value of the current-user hive (key and value names compare
// ASCII case-insensitively); none when absent, of another type, or the hive
// cannot be read.
std::optional<std::string> registry_string(const LauncherUser& user, std::string_view key,
                                           std::string_view value_name);

struct PngHeader {
  uint32_t width = 0, height = 0;
  uint8_t bit_depth = 0, colour_type = 0;
};
// The IHDR of a PNG file; none when the file is not a PNG.
std::optional<PngHeader> read_png_header(const std::filesystem::path& path);

void poll_pause();  // 20 ms

// Polls `done` until it answers true or the deadline passes.
template <class F>
bool wait_until(milliseconds timeout, F done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll_pause();
  }
}

}  // namespace testsupport
