// A stand-in for the Discord desktop client's local IPC endpoint. It listens
// on a Unix socket at a given path (for example $XDG_RUNTIME_DIR/discord-ipc-0),
// records every connection, frame and disconnect with its arrival time on
// framework::clock(), answers the handshake with a READY-like frame and each
// command with a Discord-like reply. One background thread serves all
// connections; the recorded events are read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.h"

namespace testsupport {

struct DiscordEvent {
  enum class Kind { connected, frame, disconnected };
  Kind kind = Kind::frame;
  int connection = 0;  // numbered from 1 in order of acceptance
  uint32_t opcode = 0;
  std::string payload;                 // the frame's raw body
  std::optional<nlohmann::json> json;  // the body parsed, when it is JSON
  framework::Clock::time_point at;
};

class FakeDiscord {
 public:
  enum class Mode {
    normal,                  // answer the handshake with READY
    never_answer_handshake,  // read the handshake, then stay silent
    answer_not_json,         // answer the handshake with a body that is not JSON
    refuse_handshake,        // answer the handshake with a close frame
  };

  explicit FakeDiscord(std::filesystem::path socket_path);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  // Listens at the path (a stale socket file there is replaced).
  void start();
  // Closes the listener and every connection, and removes the socket file.
  void kill();
  bool running() const { return running_; }

  void set_mode(Mode m) { mode_ = m; }
  const std::filesystem::path& path() const { return path_; }

  std::vector<DiscordEvent> events() const;
  void clear_events();
  // Frames only (of any opcode).
  std::vector<DiscordEvent> frames() const;
  int open_connections() const;
  // Replies that did not fit into the connection at once (a client that does
  // not read its answers) and were dropped.
  int dropped_replies() const { return dropped_; }

  // Waits (real time) until `pred` holds for the events; answers whether it did.
  bool wait_until(const std::function<bool(const std::vector<DiscordEvent>&)>& pred,
                  std::chrono::milliseconds timeout) const;
  // Waits (real time) until no connection is open; answers whether that happened.
  bool wait_no_connections(std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    int fd = -1;
    int id = 0;
    std::string buffer;
  };

  void serve();
  void record(DiscordEvent e);
  // Handles the complete frames in `c.buffer`; false when the connection is done.
  bool handle_frames(Connection& c);
  void send_frame(int fd, uint32_t opcode, const std::string& body);

  std::filesystem::path path_;
  std::atomic<Mode> mode_{Mode::normal};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  int listen_fd_ = -1;
  int next_id_ = 1;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DiscordEvent> events_;
  int open_ = 0;
};

// Frames of `events` that are SET_ACTIVITY commands.
std::vector<DiscordEvent> set_activity_frames(const std::vector<DiscordEvent>& events);

}  // namespace testsupport
