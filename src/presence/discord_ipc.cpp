#include "presence/discord_ipc.h"

#include "platform/discord.h"
#include "util/random.h"

namespace mavren {
namespace {

using json = nlohmann::ordered_json;

// Discord's READY answer is a few kilobytes; anything this large is not it.
constexpr uint32_t kMaxAnswerBytes = 1024 * 1024;

void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32_le(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string encode_discord_frame(DiscordOpcode opcode, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  put_u32_le(out, static_cast<uint32_t>(opcode));
  put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::vector<std::string> discord_ipc_candidate_paths() {
  return platform::discord_ipc_socket_paths();
}

util::Result<DiscordIpcClient> DiscordIpcClient::connect(std::string_view app_id,
                                                         std::chrono::milliseconds timeout) {
  for (const auto& path : discord_ipc_candidate_paths()) {
    // Some of the places are shared with every user of the machine (/tmp):
    // a socket there that another user made is not Discord's for us.
    auto sock = platform::LocalSocket::connect(path, platform::LocalSocket::Peer::this_user);
    if (!sock) continue;
    DiscordIpcClient client(std::move(*sock), timeout);
    MAVREN_TRY(client.handshake(app_id));
    return client;
  }
  return util::fail("Discord is not running");
}

util::Result<DiscordIpcClient> DiscordIpcClient::connect_at(const std::string& path, std::string_view app_id,
                                                            std::chrono::milliseconds timeout) {
  auto sock = MAVREN_TRY(platform::LocalSocket::connect(path, platform::LocalSocket::Peer::this_user));
  DiscordIpcClient client(std::move(sock), timeout);
  MAVREN_TRY(client.handshake(app_id));
  return client;
}

util::Result<void> DiscordIpcClient::handshake(std::string_view app_id) {
  json hello;
  hello["v"] = 1;
  hello["client_id"] = std::string(app_id);
  if (auto w = send(DiscordOpcode::handshake, dump(hello)); !w) return w;

  // One deadline for the whole answer: a peer that trickles bytes cannot
  // stretch it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto header = MAVREN_TRY(socket_.read_exact(8, deadline));
    const uint32_t opcode = get_u32_le(std::string_view(header).substr(0, 4));
    const uint32_t length = get_u32_le(std::string_view(header).substr(4, 4));
    if (length > kMaxAnswerBytes) return util::fail("handshake answer too large");
    auto body = MAVREN_TRY(socket_.read_exact(length, deadline));
    if (!json::accept(body)) return util::fail("handshake answer is not JSON");
    if (opcode == static_cast<uint32_t>(DiscordOpcode::ping)) {
      // Answer a ping and keep waiting for the real answer.
      const auto frame = encode_discord_frame(DiscordOpcode::pong, body);
      if (auto w = socket_.write_all(frame, deadline); !w) return w;
      continue;
    }
    // A close frame is Discord refusing us (an unknown application id, say).
    if (opcode == static_cast<uint32_t>(DiscordOpcode::close)) return util::fail("handshake refused");
    return {};
  }
}

util::Result<void> DiscordIpcClient::send(DiscordOpcode opcode, std::string_view payload) {
  if (!socket_.is_open()) return util::fail("not connected");
  // Discord's answers are of no use to us; reading them keeps its side from
  // blocking on a full buffer. A peer that has hung up fails here.
  MAVREN_TRY(socket_.drain());
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  return socket_.write_all(encode_discord_frame(opcode, payload), deadline);
}

util::Result<void> DiscordIpcClient::send_activity_command(json activity, uint32_t pid) {
  json message;
  message["cmd"] = "SET_ACTIVITY";
  message["args"]["pid"] = pid;
  message["args"]["activity"] = std::move(activity);
  message["nonce"] = util::uuid_v4();
  return send(DiscordOpcode::frame, dump(message));
}

util::Result<void> DiscordIpcClient::set_activity(const json& activity, uint32_t pid) {
  return send_activity_command(activity, pid);
}

util::Result<void> DiscordIpcClient::clear_activity(uint32_t pid) {
  return send_activity_command(nullptr, pid);
}

void DiscordIpcClient::close() {
  if (!socket_.is_open()) return;
  (void)send(DiscordOpcode::close, "{}");
  socket_.close();
}

}  // namespace mavren
