/*
 * Serves one manifest and a table of packages, and remembers how often and with which headers each
 * path was asked for. Both handlers record the request before they choose an answer, so
 * wait_hits() can see a request whose package is still held. Shared state is read and written
 * under mu_, while waiting and streaming happen without it.
 */
#include "support/release_server.h"

#include <httplib.h>

#include <cctype>

namespace testsupport {

ReleaseServer::ReleaseServer() : TlsTestServer({"mavren.example", "localhost"}, {"mavren.example"}) {
  auto record = [this](const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ++hits_[req.path];
    auto& h = headers_[req.path];
    // Starts afresh so that no header of an earlier request to this path survives; of headers
    // repeated within one request, the last one visited stays.
    h.clear();
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      h[name] = v;
    }
    cv_.notify_all();
  };
  server().Get("/downloads/latest.json", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // record() takes mu_ itself and has let it go by now; the status and body are then read under
    // one lock, so they belong to the same set_manifest() call.
    std::lock_guard lock(mu_);
    res.status = manifest_status_;
    if (manifest_status_ != 204) res.set_content(manifest_body_, "application/json");
  });
  server().Get(R"(/packages/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    Package p;
    {
      std::lock_guard lock(mu_);
      auto it = packages_.find(req.path);
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      p = it->second;
    }
    // The wait runs on a copy of the package, without mu_, so other requests and the test's calls
    // go on. Nothing has been answered yet, which is why a wait that reports false can still
    // become a 503.
    if (p.held && !wait_release()) {
      res.status = 503;
      return;
    }
    stream(res, StreamedBody{.bytes = std::move(p.bytes),
                             .pattern_size = p.pattern_size,
                             .piece = p.piece,
                             .gap_ms = p.gap_ms,
                             .chunked = !p.content_length});
  });
}

// Stops the server while the maps its handlers use still exist.
ReleaseServer::~ReleaseServer() {
  stop();
}

void ReleaseServer::set_manifest(int status, std::string body) {
  std::lock_guard lock(mu_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

void ReleaseServer::serve_package(const std::string& path, Package package) {
  std::lock_guard lock(mu_);
  packages_[path] = std::move(package);
}

int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool ReleaseServer::wait_hits(const std::string& path, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  });
}

std::map<std::string, std::string> ReleaseServer::last_headers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = headers_.find(path);
  return it == headers_.end() ? std::map<std::string, std::string>() : it->second;
}

}  // namespace testsupport
