#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace platform {
namespace {

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLOUT, deadline)) return false;
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* data, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, data, n, 0);
    if (r == 0) return false;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

constexpr uint32_t kMaxMessage = 1 << 20;

}  // namespace

struct InstanceServer::State {
  int fd = -1;
  std::filesystem::path path;
  std::atomic<bool> closed{false};
  std::mutex mutex;
};

std::filesystem::path instance_socket_path(const std::string& identifier) {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    return std::filesystem::path(rt) / (identifier + ".instance");
  }
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()) + ".instance");
}

InstanceServer::~InstanceServer() {
  close();
}

util::Result<std::unique_ptr<InstanceServer>> InstanceServer::bind(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return util::fail("instance socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::fail(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return util::fail(util::ErrorCode::in_use, "in use");
    return util::fail(std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return util::fail(std::strerror(err));
  }
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->state_ = std::make_shared<State>();
  server->state_->fd = fd;
  server->state_->path = path;
  return server;
}

void InstanceServer::start(std::function<void(std::string message)> on_message) {
  auto st = state_;
  std::thread([st, on_message = std::move(on_message)] {
    while (!st->closed.load()) {
      pollfd p{st->fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r <= 0 || st->closed.load()) continue;
      int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      // Only our own user may hand us a command line.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      uint32_t size = 0;
      std::string message;
      bool ok = read_all(c, reinterpret_cast<char*>(&size), sizeof size, deadline) && size <= kMaxMessage;
      if (ok) {
        message.resize(size);
        ok = read_all(c, message.data(), size, deadline);
      }
      if (ok && !st->closed.load()) {
        char ack = 'k';
        write_all(c, &ack, 1, deadline);
      }
      ::close(c);
      if (ok && !st->closed.load()) {
        try {
          on_message(std::move(message));
        } catch (...) {
        }
      }
    }
  }).detach();
}

void InstanceServer::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->closed.exchange(true)) return;
  ::unlink(state_->path.c_str());
  ::close(state_->fd);
}

bool send_to_running_instance(const std::filesystem::path& path, const std::string& message,
                              std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!fill_address(path, addr) || message.size() > kMaxMessage) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint32_t size = static_cast<uint32_t>(message.size());
  char ack = 0;
  bool ok = write_all(fd, reinterpret_cast<const char*>(&size), sizeof size, deadline) &&
            write_all(fd, message.data(), message.size(), deadline) && read_all(fd, &ack, 1, deadline) &&
            ack == 'k';
  ::close(fd);
  return ok;
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

std::string current_directory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

void exit_now(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
