// A server a test starts for itself (Xvfb, dbus-daemon): it dies with the
// test's process and ends with the object that started it.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testsupport {

class PrivateServer {
 public:
  PrivateServer() = default;
  ~PrivateServer();  // ends the server by its process id
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

 protected:
  // Forks the server: in the child, standard input is /dev/null, standard
  // output and error go to the files named (made afresh, 0600; no `err_path`:
  // the output's file), and `exec`
  // replaces the process. The paths are made before the fork: the child of a
  // threaded process may not allocate. Throws when it cannot fork.
  void fork_server(const char* out_path, const char* err_path, const std::function<void()>& exec);
  // Ends a server that failed to start, at once.
  void kill_server();

  pid_t pid_ = -1;
};

}  // namespace testsupport
