#include "support/private_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

void PrivateServer::fork_server(const char* out_path, const char* err_path,
                                const std::function<void()>& exec) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies must not leave its server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The services a server starts inherit these: none may hold the test's
    // output open (ctest waits for its end) after the server is gone.
    int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) ::dup2(out, 1);
    int err = err_path ? ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : out;
    if (err >= 0) ::dup2(err, 2);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    exec();
    ::_exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("cannot fork for a test's server");
}

void PrivateServer::kill_server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PrivateServer::~PrivateServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
