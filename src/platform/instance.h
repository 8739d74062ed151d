// Single-instance transport: the running launcher listens on a Unix socket
// named after the application identifier; a second start connects, hands over
// its command line and working folder, and ends. Also the process's own
// command line and an immediate exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// The socket path for an identifier: $XDG_RUNTIME_DIR/<id>.instance, else
// /tmp/<id>-<uid>.instance.
std::filesystem::path instance_socket_path(const std::string& identifier);

class InstanceServer {
 public:
  ~InstanceServer();
  // Binds the socket. Fails with ErrorCode::in_use when another live process holds it.
  static util::Result<std::unique_ptr<InstanceServer>> bind(const std::filesystem::path& path);
  // Starts the accept thread; on_message runs on that thread for each message.
  void start(std::function<void(std::string message)> on_message);
  // Stops answering and removes the socket (before a restart's new copy starts).
  void close();

 private:
  InstanceServer() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// Sends one message to the running instance; true when it acknowledged
// within `timeout`.
bool send_to_running_instance(const std::filesystem::path& path, const std::string& message,
                              std::chrono::milliseconds timeout);

// The process's own command line, program path first.
std::vector<std::string> process_args();
std::string current_directory();

// Ends the process at once with `code` (no static destructors, no atexit).
[[noreturn]] void exit_now(int code);

}  // namespace platform
