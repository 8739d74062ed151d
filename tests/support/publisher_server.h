// A stand-in for the font publishers over TLS on loopback: one server whose
// certificate names the raw-file host, the classic font site and a foreign
// host; curl connect-to entries send all three (port 443) here. Each path
// answers what the test scripted: a status, a body (given, or pattern bytes
// made on the fly), with or without Content-Length, a Location, and
// optionally a body held back after the headers until the test lets it go.
// Records every request in order.
//
// Thread-safe; start() and stop() from the test's thread only. Every wait in
// a handler ends when the server stops, and after 10 s at most.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace testsupport {

class PublisherServer : public TlsTestServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::optional<uint64_t> pattern_size;  // this many pattern bytes instead of `body`
    bool content_length = true;            // false: chunked, no length announced
    std::optional<std::string> location;
    bool hold_body = false;  // the headers go out; the body waits for release_held()
  };

  static constexpr const char* kRawHost = "raw.fonts.example";
  static constexpr const char* kClassicHost = "classic.fonts.example";
  static constexpr const char* kForeignHost = "elsewhere.example";

  PublisherServer();
  ~PublisherServer();
  PublisherServer(const PublisherServer&) = delete;
  PublisherServer& operator=(const PublisherServer&) = delete;

  // FONT_PUBLISHER_HOSTS for the launcher under test.
  std::vector<std::string> hosts() const { return {kRawHost, kClassicHost}; }
  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + path;
  }

  void serve(const std::string& path, Answer answer);
  using TlsTestServer::release_held;
  int hits(const std::string& path) const;
  bool wait_hits(const std::string& path, int n, std::chrono::milliseconds timeout) const;
  // "host path" of every request, in arrival order.
  std::vector<std::string> requests() const;

 private:
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requests_;
};

}  // namespace testsupport
