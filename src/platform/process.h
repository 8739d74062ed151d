// Starting other programs. Children are started with posix_spawn from an argv
// vector (never through a shell), with stdin on /dev/null, every descriptor
// above stderr closed and the usual signals back at their defaults, so a child
// inherits neither our locks nor our signal dispositions. On Windows they are
// started by CreateProcessW from a quoted command line, inheriting only
// their three standard handles (stdin on NUL); a new session is a new
// process group, and a pid is answered for as long as the handle taken at
// its start is kept (until it is waited for to its end or let go).
//
// Threads: any thread may call these. A child whose end we do not wait for is
// reaped by a small detached thread, so no zombie is left behind (on Windows
// its handle is closed: there are no zombies); nothing here holds a lock but
// the Windows pid table's, for a look-up, never across a wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// Starts `exe` with argv = [exe, args...] in a new session (its own process
// group, no controlling terminal; on Windows no console), so it outlives us
// and our terminal. We never wait for it; it is reaped in the background.
// Answers the child's process id.
util::Result<int> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

// Options of spawn_program.
struct SpawnOptions {
  bool search_path = false;   // a program name without '/' is looked up on $PATH
  bool new_session = false;   // the child calls setsid()
  bool quiet_stdout = false;  // stdout to /dev/null instead of ours
  bool quiet_stderr = false;  // stderr to /dev/null instead of ours
};
// (On Windows: a name without a backslash, '/' or ':' is looked up in
// %PATH%'s folders alone, ".exe" added when it has no extension; a new process
// group; NUL.)

// Starts `program` with argv = [program, args...]. The caller owns the child:
// it must wait_child_for() it to the end or hand it to reap_in_background().
util::Result<int> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options);

// How a child ended.
struct ChildExit {
  std::optional<int> exit_code;  // none when a signal ended it (or its status is unknown)
  int signal = 0;                // the signal that ended it, 0 when it exited (always on Windows)
  bool status_unknown = false;   // something else in the process reaped it first (Windows: not
                                 // a child we started and still hold)
};

// Waits up to `timeout` for the child `pid` to end and reaps it. None when it
// is still running at the deadline (it is then still ours to wait for or reap).
std::optional<ChildExit> wait_child_for(int pid, std::chrono::milliseconds timeout);

// Reaps the child `pid` whenever it ends, on a detached thread.
void reap_in_background(int pid);

}  // namespace platform
