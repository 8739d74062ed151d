#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {
namespace {

std::unexpected<util::Error> errno_error(const char* what) {
  const int err = errno;
  // No socket there, or nobody listens on it: the one definite "nobody home".
  const auto code = (err == ENOENT || err == ECONNREFUSED) ? util::ErrorCode::not_found : util::ErrorCode::io;
  return util::fail(code, std::string(what) + ": " + std::strerror(err));
}

// Milliseconds left until `deadline` for poll(), rounded up so that a wait
// never ends just before the deadline; 0 once it has passed.
int poll_timeout(LocalSocket::Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` or the deadline passes.
util::Result<void> wait_ready(int fd, short events, LocalSocket::Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = poll_timeout(deadline);
    const int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno_error("poll");
    }
    // Errors and hang-ups count as ready: the following call reports them.
    if (r > 0) return {};
    if (timeout == 0) return util::fail(util::ErrorCode::timeout, "timed out");
  }
}

}  // namespace

util::Result<LocalSocket> LocalSocket::connect(const std::string& path, Peer peer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos)
    return util::fail("unusable socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  const uid_t self = ::geteuid();
  if (peer == Peer::this_user) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid != self)
      return util::fail(util::ErrorCode::refused,
                        path + " belongs to user " + std::to_string(st.st_uid) + ", not to this user");
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error("socket");
  LocalSocket sock(fd);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  // A local connect completes at once; EAGAIN means a full backlog, which
  // counts as unreachable rather than something to wait for.
  if (r < 0) return errno_error("connect");
  if (peer == Peer::this_user) {
    // The file may have been replaced since it was looked at: the listener
    // itself is what counts.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno_error("SO_PEERCRED");
    if (cred.uid != self)
      return util::fail(util::ErrorCode::refused, "the listener at " + path + " runs as user " +
                                                      std::to_string(cred.uid) + ", not as this user");
  }
  return sock;
}

util::Result<void> LocalSocket::write_all(std::string_view bytes, Deadline deadline) {
  if (handle_ < 0) return util::fail("socket closed");
  const int fd = static_cast<int>(handle_);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait_ready(fd, POLLOUT, deadline); !w) return w;
      continue;
    }
    return errno_error("send");
  }
  return {};
}

util::Result<std::string> LocalSocket::read_exact(size_t n, Deadline deadline) {
  if (handle_ < 0) return util::fail("socket closed");
  const int fd = static_cast<int>(handle_);
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, out.data() + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return util::fail("connection closed by peer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      MAVREN_TRY(wait_ready(fd, POLLIN, deadline));
      continue;
    }
    return errno_error("recv");
  }
  return out;
}

util::Result<size_t> LocalSocket::read_available(std::string& out, size_t max) {
  if (handle_ < 0) return util::fail("socket closed");
  const int fd = static_cast<int>(handle_);
  size_t total = 0;
  char buf[4096];
  while (total < max) {
    const size_t want = std::min(sizeof(buf), max - total);
    const ssize_t r = ::recv(fd, buf, want, MSG_DONTWAIT);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      total += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      if (total == 0) return util::fail("connection closed by peer");
      break;  // report the close at the next call, after the caller saw the data
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return errno_error("recv");
  }
  return total;
}

void LocalSocket::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace platform
