// A second local account, for the tests of what another user of the machine
// can do to the launcher: made with useradd under a unique name (with a private
// group of its own) and removed with userdel when the object goes. Only root
// can make one; where it cannot be made, available() is false and why_not()
// says why, for GTEST_SKIP. Header-only, so that the platform layer's tests,
// which link no test peers, can use it too. POSIX only.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace testsupport {

struct ListenOptions {
  bool make_folder = false;  // make the socket's folder first, open to all
  int accept_ms = 10'000;    // how long it waits for a connection
};

class OtherUser {
 public:
  OtherUser() {
    if (::geteuid() != 0) {
      why_not_ = "making a second user needs root";
      return;
    }
    static std::atomic<int> counter{0};
    name_ = "mvt" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
    const std::string command =
        "useradd -M -U -d /nonexistent -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      why_not_ = "useradd could not make the user " + name_;
      return;
    }
    made_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) {
      why_not_ = "the new user " + name_ + " cannot be looked up";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~OtherUser() {
    if (made_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool available() const { return made_ && uid_ != 0; }
  const std::string& why_not() const { return why_not_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // A child process that has become this user; killed and reaped when dropped.
  class Process {
   public:
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
      }
    }
    bool started() const { return pid_ > 0; }
    // The child's exit code (-1 when it did not exit normally).
    int wait() {
      if (pid_ <= 0) return -1;
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
          pid_ = -1;
          return -1;
        }
      }
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

   private:
    pid_t pid_;
  };

  // Runs `body` as this user in a child process and leaves it running; its
  // return value becomes the child's exit code. Keep `body` to plain system
  // calls: it runs in a fork of a process that has other threads.
  Process start(const std::function<int()>& body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(125);
      ::_exit(body());
    }
    return Process(pid);
  }
  // Runs `body` as this user and waits for it: its return value, or -1.
  int run(const std::function<int()>& body) const { return start(body).wait(); }

  // A listener of this user on a Unix socket at `path` (made 0777, as a
  // squatter would), which takes one connection and exits 1 when a byte came
  // over it, 0 when none did, 2 when nobody connected in time, 3 when it could
  // not listen.
  class Listener {
   public:
    // Whether it listens (false: it did not say so within 10 s).
    bool ready() const { return ready_; }
    // Connects and sends nothing, so that it ends; then its exit code.
    int end() {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      return process_.wait();
    }

   private:
    friend class OtherUser;
    Listener(std::string path, Process process, bool ready)
        : path_(std::move(path)), process_(std::move(process)), ready_(ready) {}
    std::string path_;
    Process process_;
    bool ready_;
  };
  Listener listen_at(const std::string& path, ListenOptions options = {}) const {
    int ready[2];
    if (::pipe(ready) != 0) return Listener(path, Process(-1), false);
    const std::string folder = path.substr(0, path.rfind('/'));
    Process process = start([&] {
      if (options.make_folder && (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0))
        return 3;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, 4) != 0)
        return 3;
      (void)!::write(ready[1], "r", 1);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, options.accept_ms) <= 0) return 2;
      const int c = ::accept(fd, nullptr, nullptr);
      pollfd q{c, POLLIN, 0};
      char byte;
      return ::poll(&q, 1, 3'000) > 0 && ::read(c, &byte, 1) > 0 ? 1 : 0;
    });
    pollfd p{ready[0], POLLIN, 0};
    char byte;
    const bool up = process.started() && ::poll(&p, 1, 10'000) > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return Listener(path, std::move(process), up);
  }

 private:
  std::string name_;
  std::string why_not_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testsupport
