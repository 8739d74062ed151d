// A stand-in for the service's release site over TLS on loopback: the release
// manifest at /downloads/latest.json (any status and body) and packages
// (bytes sent in pieces, with or without Content-Length, optionally held
// back until the test lets them go). Its certificate, for "mavren.example",
// "localhost" and 127.0.0.1, comes from a CA made for each server, whose file
// the client trusts; a curl connect-to entry sends https://mavren.example
// (port 443) here, so the client's addresses stay exact.
//
// Thread-safe; start() and stop() from the test's thread only. Every wait in
// a handler ends when the server stops, and after 10 s at most.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

namespace httplib {
class SSLServer;
}

namespace testsupport {

// A CA and a server certificate signed by it (EC P-256), as PEM files in `dir`.
struct TestCertificates {
  std::filesystem::path ca_file, cert_file, key_file;
};
// The server certificate names `dns_names` and 127.0.0.1.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names = {"mavren.example",
                                                                                     "localhost"});

class ReleaseServer {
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

  bool start();
  void stop();

  static constexpr const char* kSite = "https://mavren.example";
  std::string ca_file() const { return certs_.ca_file.string(); }
  // "mavren.example:443:127.0.0.1:<port>"
  std::vector<std::string> connect_to() const;
  // https://mavren.example + path
  std::string url(const std::string& path) const { return std::string(kSite) + path; }

  void set_manifest(int status, std::string body);
  void serve_package(const std::string& path, Package package);
  // Lets held package answers go on.
  void release_held();
  // Requests to `path` so far (query excluded).
  int hits(const std::string& path) const;
  // Waits until `path` had `n` requests; false after `timeout`.
  bool wait_hits(const std::string& path, int n, std::chrono::milliseconds timeout) const;
  // The headers of the latest request to `path` (names lower-case).
  std::map<std::string, std::string> last_headers(const std::string& path) const;

 private:
  bool pause(int ms);
  bool wait_release();

  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  int manifest_status_ = 204;
  std::string manifest_body_;
  std::map<std::string, Package> packages_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
};

}  // namespace testsupport
