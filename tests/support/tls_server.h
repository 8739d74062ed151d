// What the loopback TLS stand-ins (release site, font publishers, Steam)
// share: a certificate for their hosts from a CA made for each server, whose
// file the client trusts; curl connect-to entries that send each host (port
// 443) here, so the client's addresses stay exact; waits that end when the
// server stops (or after 10 s); and bodies streamed in pieces.
//
// Thread-safe; start() and stop() from the test's thread only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

namespace httplib {
class SSLServer;
struct Response;
}  // namespace httplib

namespace testsupport {

// A CA and a server certificate signed by it (EC P-256), as PEM files in `dir`.
struct TestCertificates {
  std::filesystem::path ca_file, cert_file, key_file;
};
// The server certificate names `dns_names` and 127.0.0.1.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names = {"mavren.example",
                                                                                     "localhost"});

// A body sent in pieces: `bytes`, or `pattern_size` pattern bytes made on the fly.
struct StreamedBody {
  std::string bytes;
  std::optional<uint64_t> pattern_size{};
  std::string content_type = "application/octet-stream";
  size_t piece = 65536;
  int gap_ms = 0;                       // before every piece but the first
  bool chunked = false;                 // no Content-Length
  std::optional<uint64_t> announced{};  // Content-Length apart from the body's size
  std::optional<size_t> hold_after{};   // waits after this many bytes for release_held()

  uint64_t size() const { return pattern_size ? *pattern_size : bytes.size(); }
};

class TlsTestServer {
 public:
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  bool start();
  void stop();

  std::string ca_file() const { return certs_.ca_file.string(); }
  // "<host>:443:127.0.0.1:<port>" for each routed host.
  std::vector<std::string> connect_to() const;

 protected:
  // The certificate names `cert_names`; connect_to() routes `routed_hosts`.
  TlsTestServer(const std::vector<std::string>& cert_names, std::vector<std::string> routed_hosts);
  // A subclass stops the server in its own destructor: its handlers use its members.
  ~TlsTestServer();

  httplib::SSLServer& server() { return *server_; }
  // Lets held answers go on.
  void release_held();
  // Sleeps up to ms; false when the server is stopping.
  bool pause(int ms);
  // Waits for release_held(); false when the server stops first or after 10 s.
  bool wait_release();
  // Answers `body` through a content provider (Content-Length or chunked). A
  // body shorter than announced ends in a closed connection.
  void stream(httplib::Response& res, StreamedBody body);

  // Guard the subclass's records too; cv_ is notified on every change.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;

 private:
  std::vector<std::string> routed_hosts_;
  TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  bool stopping_ = false;
  bool released_ = false;
};

}  // namespace testsupport
