// What both systems share of the single-instance transport: the sending side
// (LocalSocket reaches the running instance's socket or pipe) and the end of
// the listener.
#include <cstdint>
#include <string_view>
#include <thread>

#include "platform/instance.h"
#include "platform/local_socket.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kBusyRetry{10};

}  // namespace

util::Result<void> InstanceServer::start(std::function<void(std::string message)> on_message) {
  std::lock_guard lock(mutex_);
  if (closed_ || thread_.joinable())
    return util::fail(util::ErrorCode::invalid, "The instance server is not idle.");
  auto st = state_;
  thread_ =
      MAVREN_TRY(start_thread("mv-instance", [st, on_message = std::move(on_message)](std::stop_token stop) {
        serve(st, on_message, stop);
      }));
  return {};
}

void InstanceServer::end_listener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // called from a message: the thread ends after it
    else
      thread_.join();
  }
  state_.reset();
}

util::Result<void> send_to_running_instance(const std::filesystem::path& path, const std::string& message,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Whether anybody listens is settled first: a start that finds nobody takes
  // over, whatever its command line.
  const auto name = path.u8string();  // UTF-8 on both systems, as connect() takes it
  // Never a byte to a listener of another user: it would read this start's
  // command line.
  auto connected = LocalSocket::connect(std::string(name.begin(), name.end()), LocalSocket::Peer::this_user);
  // Windows: every pipe instance is taken (clients being served, or the
  // instant between one connecting and the next instance): a queue, as a
  // socket's backlog is, waited on until the deadline.
  while (!connected && connected.error().code == util::ErrorCode::in_use &&
         std::chrono::steady_clock::now() + kBusyRetry < deadline) {
    std::this_thread::sleep_for(kBusyRetry);
    connected = LocalSocket::connect(std::string(name.begin(), name.end()), LocalSocket::Peer::this_user);
  }
  if (!connected) {
    if (connected.error().code != util::ErrorCode::in_use) return std::unexpected(connected.error());
    return util::fail(util::ErrorCode::timeout, connected.error().message);
  }
  auto sock = std::move(*connected);
  if (message.size() > InstanceServer::MAX_MESSAGE)
    return util::fail(util::ErrorCode::too_large, "The command line is too long to hand over.",
                      std::to_string(message.size()) + " bytes");
  const uint32_t size = static_cast<uint32_t>(message.size());
  std::string frame(reinterpret_cast<const char*>(&size), sizeof size);
  frame += message;
  auto sent = sock.write_all(frame, deadline);
  if (!sent)
    return std::unexpected(sent.error().code == util::ErrorCode::not_found
                               ? util::Error(util::ErrorCode::io, sent.error().message)
                               : sent.error());
  auto ack = sock.read_exact(1, deadline);
  if (!ack)
    return std::unexpected(ack.error().code == util::ErrorCode::not_found
                               ? util::Error(util::ErrorCode::io, ack.error().message)
                               : ack.error());
  if (*ack != std::string_view(&InstanceServer::ACK, 1))
    return util::fail(util::ErrorCode::refused, "The running launcher did not take the command line.");
  return {};
}

}  // namespace platform
