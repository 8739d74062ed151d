// Stand-ins for Steam's hosts over TLS on loopback: the Web API's workshop
// details (POST /ISteamRemoteStorage/GetPublishedFileDetails/v1/, answered per
// map id), the download host's map files and the image hosts' previews. One
// server answers for every host by its Host header; its certificate (from a CA
// made for each server) names all of them, and curl connect-to entries send
// https://<host> (port 443) here, so the launcher's exact-host and https-on-443
// rules are what they are in production.
//
// Answers are scripted per (host, path): status, headers, body in pieces with
// gaps, an announced length apart from the body, no length (chunked), a body
// that waits after some bytes until release() (once), or a large pattern body
// made on the fly. Every wait ends when the server stops, after 10 s at most.
// Thread-safe; start() and stop() from the test's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service_config/service_config.h"
#include "support/tls_server.h"

namespace testsupport {

class FakeSteam : public TlsTestServer {
 public:
  static constexpr const char* kApiHost = "api.steam.example";
  static constexpr const char* kContentHost = "content.steam.example";
  static constexpr const char* kImageHost = "images.steam.example";
  static constexpr const char* kImageHost2 = "images2.steam.example";

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    size_t piece = 65536;
    int gap_ms = 0;                        // before every piece but the first
    bool chunked = false;                  // no Content-Length
    std::optional<uint64_t> announced;     // Content-Length apart from the body's size
    std::optional<size_t> hold_after;      // waits after this many bytes for release() (first request only)
    std::optional<uint64_t> pattern_size;  // the body is this many pattern bytes
  };

  FakeSteam();
  ~FakeSteam();
  FakeSteam(const FakeSteam&) = delete;
  FakeSteam& operator=(const FakeSteam&) = delete;

  // Points a configuration at this server: the Web API base, the download and
  // image hosts, the CA file and the connect-to entries (added to any there).
  void configure(mavren::ServiceConfig& config) const;

  // The details answer for `id` (the form's publishedfileids[0]).
  void details(const std::string& id, Answer answer);
  // A JSON details answer holding one item (`fields` are the item's members, JSON text).
  static std::string details_body(const std::string& item_json);
  // A usable item: the given members replace or add to the defaults.
  static std::string item_json(const std::string& file_url, uint64_t size,
                               const std::vector<std::pair<std::string, std::string>>& overrides = {});
  static std::string file_url(const std::string& path) {
    return std::string("https://") + kContentHost + path;
  }
  static std::string image_url(const std::string& path) {
    return std::string("https://") + kImageHost + path;
  }

  void serve(const std::string& host, const std::string& path, Answer answer);
  void release() { release_held(); }

  int hits(const std::string& host, const std::string& path) const;
  int detail_hits() const { return hits(kApiHost, "/ISteamRemoteStorage/GetPublishedFileDetails/v1/"); }
  struct Seen {
    std::string host, path, method, body;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  std::vector<Seen> seen() const;

 private:
  std::map<std::string, Answer> details_;
  std::map<std::pair<std::string, std::string>, Answer> files_;
  std::map<std::pair<std::string, std::string>, int> hits_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport
