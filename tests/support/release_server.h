// A stand-in for the service's release site over TLS on loopback: the release
// manifest at /downloads/latest.json (any status and body) and packages
// (bytes sent in pieces, with or without Content-Length, optionally held
// back until the test lets them go). Its certificate names "mavren.example",
// "localhost" and 127.0.0.1; a connect-to entry sends https://mavren.example
// here (tls_server.h).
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

class ReleaseServer : public TlsTestServer {
 public:
  struct Package {
    std::string bytes;
    bool content_length = true;
    size_t piece = 16384;
    int gap_ms = 0;     // between pieces
    bool held = false;  // the answer waits for release_held()
    // When set, this many pattern bytes are announced and sent, made on the fly.
    std::optional<uint64_t> pattern_size;
  };

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  static constexpr const char* kSite = "https://mavren.example";
  // connect_to() is {"mavren.example:443:127.0.0.1:<port>"}.
  // https://mavren.example + path
  std::string url(const std::string& path) const { return std::string(kSite) + path; }

  void set_manifest(int status, std::string body);
  void serve_package(const std::string& path, Package package);
  // Lets held package answers go on.
  using TlsTestServer::release_held;
  // Requests to `path` so far (query excluded).
  int hits(const std::string& path) const;
  // Waits until `path` had `n` requests; false after `timeout`.
  bool wait_hits(const std::string& path, int n, std::chrono::milliseconds timeout) const;
  // The headers of the latest request to `path` (names lower-case).
  std::map<std::string, std::string> last_headers(const std::string& path) const;

 private:
  int manifest_status_ = 204;
  std::string manifest_body_;
  std::map<std::string, Package> packages_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
};

}  // namespace testsupport
