// Starts a cpp-httplib server (plain or TLS) on a free loopback port, served
// by `thread`. Include after <httplib.h>.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// The port, or 0 when the server did not bind or is not running within 5 s.
template <class Server>
int listen_on_loopback(Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return server.is_running() ? port : 0;
}

}  // namespace testsupport
