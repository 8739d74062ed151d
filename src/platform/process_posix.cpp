/*
 * Starts children with posix_spawn and collects their exit status with waitpid. spawn_program
 * checks the strings, builds argv, lets configure fill the objects held by SpawnSetup and returns
 * the pid; spawn_detached adds a new session and passes the pid to reap_in_background. A pid may
 * be collected only once: after that the system can give it to another process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/os_file.h"

// POSIX leaves this declaration to the program; through it the child gets our environment.
extern char** environ;

namespace platform {

namespace {

// Owns the posix_spawn attribute objects for one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // True only once both objects are initialised, which is when the destructor may destroy them. If
  // the second initialisation fails, the constructor destroys the first object itself.
  bool ok = false;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (ok) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  }
  // A copy would destroy the same objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Returns 0 or an error number, as the posix_spawn functions do instead of setting errno. The
// first failure skips the remaining steps.
int configure(SpawnSetup& s, const SpawnOptions& options) {
  int rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && options.quiet_stdout)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0 && options.quiet_stderr)
    rc = posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors someone forgot to mark close-on-exec (lock files, sockets)
  // must not leak into a browser or a file manager.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return rc;

  sigset_t defaults;
  sigemptyset(&defaults);
  // exec resets caught signals by itself but leaves ignored ones ignored, so without this a child
  // would go on ignoring a SIGPIPE that we ignore.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ})
    sigaddset(&defaults, sig);
  // The empty mask unblocks everything; otherwise the child would keep the signals blocked in the
  // calling thread.
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  return rc;
}

}  // namespace

util::Result<int> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options) {
  // A C string ends at its first NUL, so the system would see a shortened name; arguments are
  // checked for the same reason.
  if (program.empty() || program.find('\0') != std::string::npos)
    return util::fail("cannot start: no program");
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos)
      return util::fail("cannot start " + program + ": NUL in an argument");
    owned.push_back(a);
  }
  std::vector<char*> argv;
  // The pointers are taken only once owned is complete, since adding to it could move the strings.
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok) return util::fail("cannot start " + program + ": out of memory");
  if (int rc = configure(setup, options); rc != 0)
    return util::fail("cannot start " + program + ": " + std::strerror(rc));

  pid_t pid = -1;
  int rc = options.search_path
               ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The detail is the system's own text with its number (shell_open answers it).
  if (rc != 0)
    return util::fail(util::ErrorCode::io, "cannot start " + program + ": " + std::strerror(rc),
                      os_error_text(rc));
  return static_cast<int>(pid);
}

util::Result<int> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.new_session = true;
  auto pid = spawn_program(exe.string(), args, options);
  if (pid) reap_in_background(*pid);
  return pid;
}

std::optional<ChildExit> wait_child_for(int pid, std::chrono::milliseconds timeout) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    // Polling comes before the deadline check, so a timeout of 0 still collects a child that has
    // already ended.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ChildExit e;
      if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
      return e;
    }
    if (r < 0 && errno != EINTR) {
      // ECHILD: not (or no longer) our child, e.g. SIGCHLD set to SIG_IGN.
      ChildExit e;
      e.status_unknown = true;
      return e;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    // The pauses grow as 1, 2, 4, 8, 16 and then 25 ms, so a short-lived child is noticed quickly
    // and a long wait costs little.
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
}

void reap_in_background(int pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Only an interrupted wait is repeated; other errors, such as ECHILD, end the thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until we exit, which is
    // harmless next to failing the caller's operation.
  }
}

}  // namespace platform
