// A loopback HTTP server for download tests and benchmarks: bodies of any size
// made on the fly from a fixed pattern (never held in memory), sent with or
// without Content-Length, in pieces with pauses, cut off or stalled mid-body,
// and bare statuses. Every pause is bounded and ends when the server stops.
//
//   GET /body?size=N[&chunked=1][&piece=B][&gap_ms=G][&cut=C][&stall=S]
//     N pattern bytes in pieces of B (default 65536) with G ms between them;
//     chunked: no Content-Length; cut: the connection is dropped after C bytes;
//     stall: nothing more after S bytes until the client leaves (at most 10 s).
//   GET /status/<code>   that status with a short body
//   GET /redirect?to=<path and query>   302 to that path on this server
//
// Thread-safe; start() and stop() from the test's thread only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace testsupport {

// The pattern's bytes [offset, offset + n) into out.
void pattern_bytes(uint64_t offset, char* out, size_t n);
// Lower-case hex SHA-256 of the first `size` pattern bytes, computed in pieces.
std::string pattern_sha256(uint64_t size);

class BodyServer {
 public:
  BodyServer();
  ~BodyServer();
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  bool start();  // false when no loopback port could be bound
  void stop();
  std::string url(const std::string& path_and_query) const;  // "http://127.0.0.1:N" + path
  int hits() const { return hits_.load(); }
  // Pattern bytes handed to the socket so far, over all requests.
  uint64_t bytes_sent() const { return sent_.load(); }

 private:
  // Sleeps up to ms; false when the server is stopping.
  bool pause(int ms);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace testsupport
