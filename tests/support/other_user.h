// A second local account, for the tests of what another user of the machine
// can do to the launcher: made with useradd under a unique name (with a private
// group of its own) and removed with userdel when the object goes. Only root
// can make one; where it cannot be made, available() is false and why_not()
// says why, for GTEST_SKIP. Header-only, so that the platform layer's tests,
// which link no test peers, can use it too. POSIX only.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace testsupport {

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

 private:
  std::string name_;
  std::string why_not_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testsupport
