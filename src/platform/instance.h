// Single-instance transport: the running launcher listens on a Unix socket
// (Windows: a named pipe) named after the application identifier; a second
// start connects, hands over its command line and working folder, and ends.
// Also the process's own command line and an immediate exit.
//
// The listener is one thread (named mv-instance) that sleeps in poll()
// (Windows: WaitForMultipleObjects) until a client or the wake-up of close()
// needs it; it serves up to 16 clients side by side, each with its own 1 s
// deadline, so a client that connects and stays silent holds up nobody. A
// message is a 4-byte length (the machine's byte order) and at most 1 MiB; the
// listener answers a whole one with the byte ACK. Only the current user can
// connect (POSIX: the peer's uid is checked; Windows: the pipe's DACL admits
// that user alone, and no remote client).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace platform {

// The socket path for an identifier: $XDG_RUNTIME_DIR/<id>.instance, else
// <id>.instance in the folder /tmp/<id>-<uid>. On Windows the pipe name
// \\.\pipe\<id>-<the current user's SID>.instance: one instance per user, as
// the uid gives on POSIX, and the same user in every logon session.
std::filesystem::path instance_socket_path(const std::string& identifier);

// instance_socket_path, with the /tmp folder made (0700) and checked: it must
// be a folder of this user that nobody else may enter. ErrorCode::refused,
// the detail saying what stands there, when another user holds the place.
util::Result<std::filesystem::path> instance_socket_place(const std::string& identifier);

class InstanceServer {
 public:
  ~InstanceServer();
  // Binds the socket (Windows: creates the pipe's first instance). Fails with
  // ErrorCode::in_use when another live process holds it.
  static util::Result<std::unique_ptr<InstanceServer>> bind(const std::filesystem::path& path);
  // Starts the listener thread; on_message runs on that thread for each message.
  util::Result<void> start(std::function<void(std::string message)> on_message);
  // Removes the socket (when it is still ours), stops the listener and waits
  // for it to end; its descriptors close only after that (Windows: the pipe
  // is gone once its last instance closes). Before a restart's new copy starts.
  void close();

  // The longest message, and how long a client may take to send it.
  static constexpr size_t MAX_MESSAGE = 1 << 20;
  static constexpr std::chrono::milliseconds CLIENT_DEADLINE{1000};
  // The acknowledgement of a whole message.
  static constexpr char ACK = 'k';

  struct State;  // the descriptors; defined by the implementation

 private:
  InstanceServer() = default;
  // Stops the listener and waits for it (or lets it end by itself when a
  // message handler closes the server); then drops the state. mutex_ held.
  void end_listener();
  // The listener thread's body, one per system.
  static void serve(const std::shared_ptr<State>& st, const std::function<void(std::string)>& on_message,
                    std::stop_token stop);
  std::shared_ptr<State> state_;
  std::mutex mutex_;
  std::jthread thread_;
  bool closed_ = false;
};

// Sends one message to the running instance and waits up to `timeout` for its
// acknowledgement. The listener must run as the current user: the message
// carries the command line, a sign-in callback's code included. Failures:
// ErrorCode::not_found when nobody listens (no socket file, or connection
// refused; Windows: no such pipe): the only answer that lets a start take the
// socket over; ErrorCode::refused when the socket or its listener is another
// user's (nothing is sent); ErrorCode::too_large for a message over
// MAX_MESSAGE (nothing is sent); ErrorCode::timeout (on Windows also when
// every pipe instance stayed busy); or another code when the running instance
// hung up or the call failed.
util::Result<void> send_to_running_instance(const std::filesystem::path& path, const std::string& message,
                                            std::chrono::milliseconds timeout);

// The process's own command line, program path first, in UTF-8.
std::vector<std::string> process_args();
// The working folder in UTF-8; empty when it cannot be had.
std::string current_directory();

// Ends the process at once with `code` (no static destructors, no atexit).
[[noreturn]] void exit_now(int code);

}  // namespace platform
