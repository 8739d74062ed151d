/*
 * Carries signals between processes as single bytes in a FIFO. create() and open() both turn the
 * name into an escaped file name under folder() and keep a non-blocking descriptor, the creator's
 * for reading and writing, an opener's for writing only. set() writes one byte; wait() sleeps in
 * poll() and leaves the reading to consume(), which drains the FIFO. owner_ decides who may wait
 * and who removes the FIFO on destruction, and a negative fd_ marks an empty or moved-from object.
 */
#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd_posix.h"
#include "platform/os_file.h"
#include "platform/paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameBytes = 200;

// ENOENT (no FIFO) and ENXIO (a FIFO that nobody reads) both become not_found, so open() gives one
// answer for an absent creator; other errors become io.
std::unexpected<util::Error> os_fail(int err, std::string_view what) {
  const auto code = err == ENOENT || err == ENXIO ? util::ErrorCode::not_found : util::ErrorCode::io;
  return util::fail(code, os_error_text(err), std::string(what) + ": " + std::strerror(err));
}

// The '%' is itself escaped, so two different names never share a file: "a b" gives a%20b, while
// "a%20b" gives a%2520b.
util::Result<std::string> file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes)
    return util::fail(util::ErrorCode::invalid, os_error_text(ENAMETOOLONG), "event name length");
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0f]);
    }
  }
  return out;
}

// Writes one byte without dying of SIGPIPE when the reader just went away.
int write_signal_byte(int fd) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE already pending before the write is not ours, so it must not be swallowed below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const char byte = 1;
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  // The failed write left its SIGPIPE pending; taking it before the old mask returns keeps it from
  // being delivered at that moment.
  if (err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    ::sigtimedwait(&pipe_only, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

}  // namespace

util::Result<fs::path> NamedEvent::folder() {
  fs::path dir;
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/')
    dir = fs::path(*runtime) / "mavren-events";
  else
    dir = fs::path("/tmp") / ("mavren-events-" + std::to_string(::geteuid()));
  // A folder only we can write to, so nobody else can plant or remove events.
  std::string why;
  if (const int err = posix::make_private_folder(dir.string(), why); err != 0) {
    if (err == EACCES) return util::fail(util::ErrorCode::refused, os_error_text(EACCES), why);
    return os_fail(err, "event folder " + why);
  }
  return dir;
}

NamedEvent::~NamedEvent() {
  if (fd_ >= 0) ::close(fd_);
  if (owner_) ::unlink(file_.c_str());
}

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // Takes over the present state and is destroyed at the end of this block, once the new values
    // are in place; its destructor then closes the former descriptor and, for a creator, removes
    // the former FIFO.
    NamedEvent old(std::move(*this));
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

util::Result<NamedEvent> NamedEvent::create(std::string_view name) {
  const std::string file = MAVREN_TRY(file_name(name));
  const fs::path path = MAVREN_TRY(folder()) / file;
  // A second round runs only after a leftover was removed; if the name is taken again by then,
  // EEXIST is returned instead of another try.
  for (int attempt = 0;; ++attempt) {
    if (::mkfifo(path.c_str(), 0600) == 0) break;
    if (errno != EEXIST || attempt > 0) return os_fail(errno, "mkfifo");
    // Left by a creator that died: nobody reads it, so it can go.
    const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (probe >= 0) {
      ::close(probe);
      return util::fail(util::ErrorCode::in_use, os_error_text(EEXIST), "event exists: " + std::string(name));
    }
    ::unlink(path.c_str());
  }
  NamedEvent e;
  e.name_ = std::string(name);
  e.file_ = path;
  e.owner_ = true;  // from here the destructor removes the FIFO
  // Read and write: the event never sees end-of-file, and open never waits.
  e.fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (e.fd_ < 0) return os_fail(errno, "open event");
  return e;
}

util::Result<NamedEvent> NamedEvent::open(std::string_view name) {
  const std::string file = MAVREN_TRY(file_name(name));
  const fs::path path = MAVREN_TRY(folder()) / file;
  NamedEvent e;
  e.name_ = std::string(name);
  e.file_ = path;
  // Fails with ENXIO when no creator holds the event open.
  e.fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (e.fd_ < 0) return os_fail(errno, "open event");
  // A regular file of that name would open as well, so the type is checked on the open descriptor.
  // On refusal e closes it and, not being the owner, leaves the file in place.
  struct stat st {};
  if (::fstat(e.fd_, &st) != 0 || !S_ISFIFO(st.st_mode))
    return util::fail(util::ErrorCode::refused, os_error_text(EINVAL), "not an event");
  return e;
}

util::Result<void> NamedEvent::set() const {
  if (fd_ < 0) return util::fail(util::ErrorCode::invalid, os_error_text(EBADF), "no event");
  const int err = write_signal_byte(fd_);
  // A full pipe holds signals enough: the event is signalled.
  if (err == 0 || err == EAGAIN) return {};
  return os_fail(err, "set event");
}

bool NamedEvent::consume() const {
  if (!owner_ || fd_ < 0) return false;
  bool any = false;
  char buf[256];
  for (;;) {
    // With 300 bytes pending, the reads return 256 and 44, then the empty FIFO gives EAGAIN and
    // the whole batch is answered as one true.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

util::Result<bool> NamedEvent::wait(std::optional<std::chrono::milliseconds> timeout) const {
  if (!owner_ || fd_ < 0)
    return util::fail(util::ErrorCode::invalid, os_error_text(EBADF), "not the creator");
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Tried before the deadline is looked at, so a pending signal is found even with a zero
    // time-out, and after every wake-up of poll().
    if (consume()) return true;
    int wait_ms = -1;
    if (timeout) {
      // Rounded up: with 0.4 ms left poll() gets 1, since 0 would make this loop spin until the
      // deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The cap keeps the value within int; the loop makes up the rest, so 2,500,000 ms is polled
      // as 1,000,000 twice and then about 500,000.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1'000'000));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return os_fail(errno, "wait event");
  }
}

}  // namespace platform
