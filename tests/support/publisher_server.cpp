/*
 * Answers GET requests over TLS from a table of scripted replies keyed by path alone, so the same
 * path on two hosts gets the same reply. The handler records the request and copies its reply
 * under mu_, then streams with the mutex free, so a test can go on scripting and asking while a
 * body is held back. Paths without a script are counted too and get a 404.
 */
#include "support/publisher_server.h"

#include <httplib.h>

namespace testsupport {
namespace {

constexpr size_t kPiece = 65536;

}  // namespace

PublisherServer::PublisherServer()
    : TlsTestServer({kRawHost, kClassicHost, kForeignHost}, {kRawHost, kClassicHost, kForeignHost}) {
  server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      requests_.push_back(req.get_header_value("Host") + " " + req.path);
      if (auto it = answers_.find(req.path); it != answers_.end()) {
        a = it->second;
        found = true;
      }
    }
    // Both the count and the record are in place by now, so a test woken in wait_hits() also finds
    // this request in requests().
    cv_.notify_all();
    if (!found) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    res.status = a.status;
    if (a.location) res.set_header("Location", *a.location);
    // A held body waits before its first byte.
    StreamedBody body{.bytes = std::move(a.body),
                      .pattern_size = a.pattern_size,
                      .piece = kPiece,
                      .chunked = !a.content_length,
                      .hold_after = a.hold_body ? std::optional<size_t>(0) : std::nullopt};
    // An empty body that is not held needs no stream; a held one still does, since the wait
    // happens inside it.
    if (body.size() == 0 && !a.hold_body) return;
    stream(res, std::move(body));
  });
}

// Handlers use the maps of this class, which are gone before the base destructor runs, so the
// server must stop here.
PublisherServer::~PublisherServer() {
  stop();
}

void PublisherServer::serve(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

int PublisherServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

bool PublisherServer::wait_hits(const std::string& path, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = hits_.find(path);
    return it != hits_.end() && it->second >= n;
  });
}

std::vector<std::string> PublisherServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace testsupport
