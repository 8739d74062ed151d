/*
 * Starts children with fork and execve and waits for them through pidfds. Strings are checked and
 * laid out before the fork, and a close-on-exec pipe then tells the parent whether exec worked. A
 * plain start forks on the calling thread; a job queues the request to its own thread, whose end
 * makes the kernel kill the children it forked. Waiting leaves the ended child unreaped, and
 * dropping the ChildProcess reaps it or passes its id to a background reaper.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/named_event.h"
#include "platform/os_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace platform {

namespace {

std::unexpected<util::Error> os_fail(int err, std::string_view what) {
  return util::fail(util::ErrorCode::io, os_error_text(err), std::string(what) + ": " + std::strerror(err));
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// argv and envp, built before fork: the child may only make async-signal-safe calls.
struct Prepared {
  std::string program;
  std::string working_dir;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // These point into the strings of args and env, so neither vector may change once they are
  // filled. Moving a Prepared keeps the strings in place; a copy would still point into the
  // source.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

util::Result<Prepared> prepare(const ProcessSpec& spec) {
  Prepared p;
  p.program = spec.program.string();
  p.working_dir = spec.working_dir.string();
  // A NUL would silently cut the path short when it is passed as a C string.
  if (p.program.empty() || has_nul(p.program) || has_nul(p.working_dir))
    return os_fail(EINVAL, "no program, or a NUL in its path");
  p.args.push_back(p.program);
  for (const auto& a : spec.args) {
    if (has_nul(a)) return os_fail(EINVAL, "a NUL in an argument");
    p.args.push_back(a);
  }
  p.env = environment_entries();
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
      return os_fail(EINVAL, "an invalid environment variable");
    const std::string prefix = name + "=";
    // The prefix includes the '=', so setting PATH drops PATH=/a but keeps PATHX=1. If spec.env
    // names a variable twice, the later value wins.
    std::erase_if(p.env, [&](const std::string& e) { return e.starts_with(prefix); });
    p.env.push_back(prefix + value);
  }
  // Pointers are taken only after the last push_back, as growth would move the strings.
  for (auto& a : p.args) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Everything above stderr is closed at exec, whoever forgot close-on-exec.
void close_on_exec_from_3() {
  // The descriptors are only marked, not closed, so the report pipe still works if execve fails.
  // Where the call is refused, each number up to the limit is marked in turn.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit lim{};
  const long max = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(lim.rlim_cur)
                       : 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child until exec.
[[noreturn]] void run_child(const Prepared& p, int report_fd, bool die_with_parent, pid_t parent) {
  // The signal mask and ignored signals survive exec, so both are reset here. sigaction refuses
  // SIGKILL and SIGSTOP, which is harmless as they cannot be changed anyway.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd, errno);
    // The job's thread may have ended between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) child_fail(report_fd, errno);
  if (::dup2(null_fd, STDIN_FILENO) < 0) child_fail(report_fd, errno);
  // The folder is entered before execve, so a relative program path is resolved against
  // working_dir. execve does not search PATH.
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) child_fail(report_fd, errno);
  close_on_exec_from_3();
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd, errno);
}

util::Result<ChildProcess> spawn(const ProcessSpec& spec, bool in_job) {
  const Prepared p = MAVREN_TRY(prepare(spec));
  // A successful exec closes the child's write end and the parent reads 0 bytes; a failed step
  // sends its errno as one int.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return os_fail(errno, "pipe2");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) run_child(p, report[1], in_job, parent);
  // Saved before close() can change it. The parent must close its own write end, or the read below
  // would never see the end of the pipe.
  const int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return os_fail(fork_err, "fork");
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    // The failed child is reaped here, since no ChildProcess will exist to do it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_fail(child_err, "exec " + p.program);
  }
  // Not yet reaped, so the id cannot have been reused.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without a pidfd the child cannot be handed out, so it is killed and reaped rather than left
  // running unowned.
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_fail(err, "pidfd_open");
  }
  return ChildProcess(pid, pidfd, in_job);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pid_ <= 0 || reaped_) return;
  pid_t r;
  do {
    // 0 means still running, so the background takes over; a positive answer means it was reaped
    // just now. After a failed wait_exit(), reaped_ skips this, as the id may no longer be ours.
    r = ::waitpid(pid_, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) reap_in_background(pid_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_job_(other.in_job_),
      reaped_(other.reaped_),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // `old` takes the present child and drops it by the destructor's rules at the end of this
    // block.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_job_ = other.in_job_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

util::Result<uint32_t> ChildProcess::wait_exit() {
  if (pid_ <= 0) return util::fail(util::ErrorCode::invalid, os_error_text(ECHILD), "no child");
  if (exit_code_) return *exit_code_;
  // WNOWAIT leaves the ended child unreaped: its id stays reserved until the
  // handle goes, so nobody signals a stranger that inherited the number.
  // WEXITED alone: a ptrace stop (a freeze capture) is not an end.
  siginfo_t info{};
  int r;
  do {
    r = pidfd_ >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    reaped_ = true;  // reaped by someone else (or never ours)
    return os_fail(err, "waitid");
  }
  // For a signal si_status holds its number, so SIGKILL (9) answers 128 + 9 = 137.
  if (info.si_code == CLD_EXITED)
    exit_code_ = static_cast<uint32_t>(info.si_status);
  else
    exit_code_ = static_cast<uint32_t>(128 + info.si_status);
  return *exit_code_;
}

util::Result<ChildProcess> start_process(const ProcessSpec& spec) {
  return spawn(spec, false);
}

// The job's thread: starts the job's children and otherwise sleeps. Its end
// (the job dropped, or the process gone) is what kills them.
struct KillOnCloseJob::Inner {
  // Lives on the stack of KillOnCloseJob::start_process(), which blocks until the answer is set.
  // The raw pointers in the queue and in spec stay valid for that long.
  struct Request {
    const ProcessSpec* spec;
    std::promise<util::Result<ChildProcess>> answer;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Request*> queue;
  bool closing = false;
  std::thread thread;

  void run() {
    set_current_thread_name("mv-game-job");
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !queue.empty(); });
      // Tested on the queue, not on `closing`, so requests accepted before the close are still
      // answered.
      if (queue.empty()) return;  // closing
      Request* r = queue.front();
      queue.pop_front();
      // spawn() blocks until the child's exec, so the lock is released to let others queue
      // meanwhile. Once the answer is set, r may be gone and is not touched again.
      lock.unlock();
      r->answer.set_value(spawn(*r->spec, true));
      lock.lock();
    }
  }
};

util::Result<std::shared_ptr<KillOnCloseJob>> KillOnCloseJob::create() {
  auto inner = std::make_shared<Inner>();
  try {
    // The raw pointer is enough, because the destructor joins the thread before it releases Inner.
    inner->thread = std::thread([raw = inner.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return os_fail(e.code().value(), "job thread");
  }
  return std::shared_ptr<KillOnCloseJob>(new KillOnCloseJob(std::move(inner)));
}

KillOnCloseJob::~KillOnCloseJob() {
  {
    // Set under the lock, so the thread cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(inner_->mutex);
    inner_->closing = true;
  }
  inner_->changed.notify_all();
  if (inner_->thread.joinable()) inner_->thread.join();
}

util::Result<ChildProcess> KillOnCloseJob::start_process(const ProcessSpec& spec) {
  Inner::Request request{&spec, {}};
  auto answer = request.answer.get_future();
  {
    std::lock_guard lock(inner_->mutex);
    // After closing, the thread may have returned and nobody would answer, leaving get() blocked
    // for ever.
    if (inner_->closing) return os_fail(ECANCELED, "job closed");
    inner_->queue.push_back(&request);
  }
  inner_->changed.notify_all();
  return answer.get();
}

util::Result<std::optional<size_t>> wait_any(const ChildProcess& child,
                                             const std::vector<NamedEvent*>& events,
                                             std::optional<std::chrono::milliseconds> timeout) {
  if (!child.valid()) return util::fail(util::ErrorCode::invalid, os_error_text(EBADF), "no child");
  std::vector<pollfd> fds;
  // The child holds slot 0, so events[i] is at fds[i + 1]. A pidfd becomes readable when its
  // process ends.
  fds.push_back({child.pidfd(), POLLIN, 0});
  for (const NamedEvent* e : events) {
    if (!e || e->wait_fd() < 0) return util::fail(util::ErrorCode::invalid, os_error_text(EBADF), "no event");
    fds.push_back({e->wait_fd(), POLLIN, 0});
  }
  // A fixed deadline keeps interrupted or repeated polls from lengthening the time-out.
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      // Rounding up turns 0.4 ms left into 1, where 0 would make poll spin. The cap keeps the
      // value within int: 2,500,000 ms is waited as 1,000,000, 1,000,000 and 500,000.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000));
    }
    for (auto& f : fds) f.revents = 0;
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno, "poll");
    }
    if (fds[0].revents != 0) return std::optional<size_t>(0);
    // When consume() answers false the signal is not ours to report, and the loop goes on to the
    // next event or polls again.
    for (size_t i = 0; i < events.size(); ++i)
      if (fds[i + 1].revents != 0 && events[i]->consume()) return std::optional<size_t>(i + 1);
    // poll returning 0 may only mean that a capped slice ran out, so the deadline decides.
    if (n == 0 && timeout && std::chrono::steady_clock::now() >= deadline) return std::optional<size_t>();
  }
}

util::Result<void> allow_set_foreground(uint32_t) {
  return util::fail(util::ErrorCode::unavailable, "not offered on this platform");
}

}  // namespace platform
