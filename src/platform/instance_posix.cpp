/*
 * Receives messages from second starts over a Unix stream socket, and reports a few facts about
 * the process itself. bind() creates the socket file and notes its identity, start() runs
 * serve_clients() on a thread, and close() removes the file if it is still the same one, then ends
 * that thread. They share a State, whose eventfd interrupts the thread's poll(). In the loop a
 * client's bytes gather until read_some() finds the frame whole; the client is then acknowledged
 * and disconnected, and its message goes to on_message.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/thread.h"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kMaxClients = 16;

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The terminating null must fit as well: with Linux's 108-byte sun_path the longest path is 107
  // bytes.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// One connected second start, read without blocking: a 4-byte length, then
// the message.
struct Client {
  // Not closed by a destructor: Client is a plain value moved between vectors, so serve_clients()
  // must close it once, when it drops the client or ends.
  int fd = -1;
  steady::time_point deadline;
  std::string data;
};

enum class Progress { more, done, drop };

// Reads until the frame is whole or the socket has no more for now; a partial frame stays in
// c.data for the next call. For a 5-byte message `want` is first 4, then 9. A length of 0 is done
// as soon as the prefix is in.
Progress read_some(Client& c) {
  for (;;) {
    size_t want = 4;
    if (c.data.size() >= 4) {
      uint32_t size = 0;
      std::memcpy(&size, c.data.data(), 4);
      // Checked before any of the message is read, so a client cannot make the buffer grow past
      // the limit.
      if (size > InstanceServer::MAX_MESSAGE) return Progress::drop;
      want = 4 + size;
      if (c.data.size() == want) return Progress::done;
    }
    char buf[64 * 1024];
    // At least 1 here, since a whole frame has already returned; a recv() of 0 therefore means the
    // peer hung up.
    const size_t n = std::min(sizeof buf, want - c.data.size());
    const ssize_t r = ::recv(c.fd, buf, n, MSG_DONTWAIT);
    if (r > 0) {
      c.data.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::more;
    return Progress::drop;  // hung up early, or failed
  }
}

int poll_timeout(const std::vector<Client>& clients) {
  if (clients.empty()) return -1;
  auto first = std::min_element(clients.begin(), clients.end(), [](auto& a, auto& b) {
                 return a.deadline < b.deadline;
               })->deadline;
  // Rounded up: with 0.4 ms left, rounding down would give 0 and poll() would spin until the
  // deadline passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// The descriptors, shared by the server and its listener thread: they close
// when the last of the two lets go, so never under a thread still using them.
struct InstanceServer::State {
  int fd = -1;
  int wake_fd = -1;
  std::filesystem::path path;
  // Device and inode of the socket file, by which close() tells it from a later file at the same
  // path.
  dev_t dev = 0;
  ino_t ino = 0;
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// A relative or empty value counts as unset. Both path functions ask here, so they agree on when
// the /tmp folder is used.
bool in_runtime_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  return rt && *rt == '/';
}

}  // namespace

std::filesystem::path instance_socket_path(const std::string& identifier) {
  if (in_runtime_dir())
    return std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / (identifier + ".instance");
  // /tmp is every user's: the socket goes into a folder of our own.
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid())) /
         (identifier + ".instance");
}

util::Result<std::filesystem::path> instance_socket_place(const std::string& identifier) {
  auto path = instance_socket_path(identifier);
  if (in_runtime_dir()) return path;  // the session's own folder, 0700 by its rules
  std::string why;
  if (const int err = posix::make_private_folder(path.parent_path().string(), why); err != 0)
    return util::fail(err == EACCES ? util::ErrorCode::refused : util::ErrorCode::io,
                      "The single-instance folder cannot be used.", why + ": " + std::strerror(err));
  return path;
}

InstanceServer::~InstanceServer() {
  close();
}

util::Result<std::unique_ptr<InstanceServer>> InstanceServer::bind(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!fill_address(path, addr))
    return util::fail(util::ErrorCode::invalid, "The instance socket path is too long.", path.string());
  auto st = std::make_shared<State>();
  st->path = path;
  st->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (st->fd < 0)
    return util::fail(util::ErrorCode::io, "The instance socket could not be made.", std::strerror(errno));
  if (::bind(st->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // The path is not unlinked here, as it is on the listen failure below: the file there was not
    // made by this call.
    if (err == EADDRINUSE) return util::fail(util::ErrorCode::in_use, "in use");
    return util::fail(util::ErrorCode::io, "The instance socket could not be bound.", std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  struct stat sb {};
  // Taken from the path, not with fstat() on the descriptor, which would describe the socket
  // object instead of its file.
  if (::stat(path.c_str(), &sb) == 0) {
    st->dev = sb.st_dev;
    st->ino = sb.st_ino;
  }
  st->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake_fd < 0 || ::listen(st->fd, 16) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return util::fail(util::ErrorCode::io, "The instance socket could not listen.", std::strerror(err));
  }
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->state_ = std::move(st);
  return server;
}

namespace {

void serve_clients(const std::shared_ptr<InstanceServer::State>& st,
                   const std::function<void(std::string)>& on_message, std::stop_token stop) {
  // Runs on the thread that requests the stop, or at once if that has already happened. The
  // eventfd's count is never read back, so a stop just before poll() still wakes it.
  std::stop_callback wake(stop, [st] {
    const uint64_t one = 1;
    (void)!::write(st->wake_fd, &one, sizeof one);
  });
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({st->wake_fd, POLLIN, 0});
    // With all places taken the socket is polled for nothing; otherwise a waiting connection would
    // make poll() return at once, over and over. It stays in the backlog until a client leaves.
    fds.push_back({st->fd, static_cast<short>(clients.size() < kMaxClients ? POLLIN : 0), 0});
    for (auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), poll_timeout(clients));
    // An interrupted poll() goes on below: revents are ignored unless r > 0, but deadlines are
    // still applied.
    if (r < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;

    const auto now = steady::now();
    std::vector<std::string> messages;
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      Progress p = Progress::more;
      // Entries 0 and 1 are the eventfd and the listening socket, so client i is at i + 2. This
      // holds because new clients are accepted only after this loop.
      if (r > 0 && fds[i + 2].revents != 0) p = read_some(c);
      if (p == Progress::done) {
        (void)::send(c.fd, &InstanceServer::ACK, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        messages.push_back(c.data.substr(4));
      }
      // A message completed in this round counts even if its deadline has just passed; only an
      // unfinished one is dropped for time.
      if (p == Progress::more && now < c.deadline) {
        kept.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    clients = std::move(kept);

    if (r > 0 && (fds[1].revents & POLLIN)) {
      while (clients.size() < kMaxClients) {
        int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        // Only our own user may hand us a command line.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(c);
          continue;
        }
        clients.push_back(Client{c, steady::now() + InstanceServer::CLIENT_DEADLINE, {}});
      }
    }
    // Handlers run after the socket work, so an acknowledgement says the message arrived, not that
    // it was handled. A handler may close the server, hence the stop check before each one.
    for (auto& m : messages) {
      if (stop.stop_requested()) break;
      on_message(std::move(m));
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace

void InstanceServer::serve(const std::shared_ptr<State>& st,
                           const std::function<void(std::string)>& on_message, std::stop_token stop) {
  serve_clients(st, on_message, stop);
}

void InstanceServer::close() {
  std::lock_guard lock(mutex_);
  // Makes a second call harmless, such as the destructor's after an explicit close().
  if (closed_ || !state_) return;
  closed_ = true;
  // Only our own socket: another copy may have taken the path over since.
  struct stat sb {};
  if (::stat(state_->path.c_str(), &sb) == 0 && sb.st_dev == state_->dev && sb.st_ino == state_->ino)
    ::unlink(state_->path.c_str());
  end_listener();
}

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    // Each argument ends with a null, so empty ones survive: "a\0\0b\0" gives "a", "" and "b".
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
  // _exit() does not flush stdio buffers, so pending output would be lost without this.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace platform
