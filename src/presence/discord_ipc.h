// Our client of the Discord desktop client's local IPC. Discord listens on a
// local socket named discord-ipc-0 .. discord-ipc-9 (where: platform/discord.h);
// a message is a frame of opcode (u32, little-endian),
// payload length (u32, little-endian) and the payload's JSON text.
//
// One client is one connection, used by one thread (the presence thread). It
// owns its socket. Every wait (handshake answer, each write) is bounded by
// the client's time-out, so a peer that accepts and then never answers or
// never reads fails the operation instead of holding the thread. Discord's
// answers after the handshake are not used: what has arrived is read and
// discarded before each write, so they never pile up in the socket buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_socket.h"
#include "util/error.h"

namespace mavren {

enum class DiscordOpcode : uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// The frame for `opcode` with `payload` (JSON text) as its body.
std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload);

// The socket paths tried by DiscordIpcClient::connect, in order.
std::vector<std::string> discord_ipc_candidate_paths();

class DiscordIpcClient {
 public:
  static constexpr std::chrono::milliseconds IO_TIMEOUT{5000};

  // Connects to the first candidate socket that accepts and performs the
  // handshake there. Fails when none accepts or the handshake fails.
  static util::Result<DiscordIpcClient> connect(std::string_view app_id,
                                                std::chrono::milliseconds timeout = IO_TIMEOUT);
  // The same at one given socket path.
  static util::Result<DiscordIpcClient> connect_at(const std::string& path, std::string_view app_id,
                                                   std::chrono::milliseconds timeout = IO_TIMEOUT);

  // Sends SET_ACTIVITY for process `pid` with `activity`, or with null for
  // clear_activity. Success means the whole frame was written.
  util::Result<void> set_activity(const nlohmann::ordered_json& activity, uint32_t pid);
  util::Result<void> clear_activity(uint32_t pid);

  // Sends the close frame and closes the connection; best effort.
  void close();

  bool is_open() const { return socket_.is_open(); }

 private:
  DiscordIpcClient(platform::LocalSocket socket, std::chrono::milliseconds timeout)
      : socket_(std::move(socket)), timeout_(timeout) {}

  util::Result<void> handshake(std::string_view app_id);
  util::Result<void> send(DiscordOpcode opcode, std::string_view payload);
  util::Result<void> send_activity_command(nlohmann::ordered_json activity, uint32_t pid);

  platform::LocalSocket socket_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mavren
