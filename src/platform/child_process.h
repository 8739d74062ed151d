// Child processes that are waited on: the game. A child is started from an
// argv vector (never a shell) in a working folder with the launcher's
// environment plus given variables, stdin on /dev/null and every descriptor
// above stderr closed, signals at their defaults. The answer holds a process
// handle (a pidfd) that wait_any() polls together with named events, and that
// reaps the child when it ends.
//
// The kill-on-close job (KillOnCloseJob): Windows ends the processes of such a
// job when the launcher's last handle to it closes, which happens however the
// launcher ends. Linux's nearest rule is PR_SET_PDEATHSIG, which fires when
// the *thread* that started the child ends, so a job here is one thread that
// lives as long as the process and starts every child of the job; the child
// gets SIGKILL the moment the launcher is gone, SIGKILL of the launcher
// included. A child is in the job from birth; it cannot join later.
//
// Threads: any thread may start, wait or drop a child. A ChildProcess is owned
// by one thread at a time (the watcher); the job's thread takes requests one
// at a time under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

class NamedEvent;

struct ProcessSpec {
  std::filesystem::path program;  // run as argv[0] too
  std::vector<std::string> args;  // argv[1...]
  std::filesystem::path working_dir;
  // Added to (or replacing in) the launcher's own environment, in order.
  std::vector<std::pair<std::string, std::string>> env;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(int pid, int pidfd, bool in_job) : pid_(pid), pidfd_(pidfd), in_job_(in_job) {}
  // Dropping a child closes its handle only: the process runs on and is
  // reaped in the background (as closing a Windows process handle does).
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  uint32_t id() const { return static_cast<uint32_t>(pid_); }
  bool valid() const { return pidfd_ >= 0; }
  // Started inside a kill-on-close job.
  bool in_job() const { return in_job_; }
  int pidfd() const { return pidfd_; }

  // Blocks until the process has ended; answers its exit code, 128 + the
  // signal number when a signal ended it (POSIX gives no exit code then).
  // The child is reaped only when the handle goes, so its id is not reused
  // while the handle lives. Fails when the status cannot be had (reaped
  // elsewhere, e.g. SIGCHLD ignored).
  util::Result<uint32_t> wait_exit();

 private:
  int pid_ = -1;
  int pidfd_ = -1;
  bool in_job_ = false;
  bool reaped_ = false;
  std::optional<uint32_t> exit_code_;
};

// Starts the child. Failures (no such program, a folder that cannot be
// entered, no processes left) answer code io with the OS error text,
// "{message} (os error {code})".
util::Result<ChildProcess> start_process(const ProcessSpec& spec);

class KillOnCloseJob {
 public:
  // Starts the job's thread. Fails (io, OS text) when no thread can start.
  static util::Result<std::shared_ptr<KillOnCloseJob>> create();
  ~KillOnCloseJob();
  // Starts the child inside the job: it is killed when the launcher ends.
  util::Result<ChildProcess> start_process(const ProcessSpec& spec);

  struct Inner;

 private:
  explicit KillOnCloseJob(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// Waits until the child has ended or one of `events` is signalled, whichever
// comes first in that order when several are: answers 0 for the child, 1 + i
// for events[i] (whose signal is consumed: auto-reset), none at the time-out.
// Without a time-out it waits for ever. Fails (io) when the wait itself does.
util::Result<std::optional<size_t>> wait_any(const ChildProcess& child,
                                             const std::vector<NamedEvent*>& events,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// AllowSetForegroundWindow for the child: the X11 and Wayland desktops decide
// focus themselves, so this build has nothing to grant and answers
// unavailable; callers ignore the answer.
util::Result<void> allow_set_foreground(uint32_t pid);

}  // namespace platform
