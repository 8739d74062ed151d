/*
 * Serves HTTP bodies whose bytes follow from their position alone, so a test can check a download
 * against pattern_sha256() without a stored copy. The constructor registers the routes, and
 * start() then runs the server on thread_. The body providers run on httplib's worker threads and
 * share with the test the atomic counters and stopping_, which mu_ guards. stop() raises that flag
 * and wakes the pauses first, so that joining the server does not wait for a slow body.
 */
#include "support/body_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "support/loopback_listen.h"
#include "util/sha256.h"

namespace testsupport {

namespace {

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Text that is no number, or one too large for stoull, throws there and also gives the fallback.
uint64_t param(const httplib::Request& req, const char* name, uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return std::stoull(req.get_param_value(name));
  } catch (...) {
    return fallback;
  }
}

constexpr int kStallLimitMs = 10000;

}  // namespace

void pattern_bytes(uint64_t offset, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t pos = offset + i;
    // Eight neighbouring bytes come from one mixed word, lowest byte first: position 13 is byte 5
    // of word 1, a shift of 40. The result does not depend on how a body is split into pieces.
    out[i] = static_cast<char>(splitmix(pos / 8) >> ((pos % 8) * 8));
  }
}

std::string pattern_sha256(uint64_t size) {
  util::Sha256 hash;
  std::vector<char> buf(1 << 20);
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    pattern_bytes(done, buf.data(), n);
    hash.update(std::string_view(buf.data(), n));
    done += n;
  }
  return hash.final_hex();
}

BodyServer::BodyServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get("/body", [this](const httplib::Request& req, httplib::Response& res) {
    ++hits_;
    struct Shape {
      uint64_t size, piece, gap_ms, cut, stall;
    };
    // A piece of 0 would never advance the offset, hence the minimum of 1. UINT64_MAX for cut and
    // stall means neither happens.
    Shape shape{param(req, "size", 0), std::max<uint64_t>(1, param(req, "piece", 65536)),
                param(req, "gap_ms", 0), param(req, "cut", UINT64_MAX), param(req, "stall", UINT64_MAX)};
    // One piece of the body from `offset`; false drops the connection.
    auto send = [this, shape](uint64_t offset, httplib::DataSink& sink) {
      // Tested before the stall, so a cut at the same offset wins and drops the connection at
      // once.
      if (offset >= shape.cut) return false;
      if (offset >= shape.stall) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallLimitMs);
        while (sink.is_writable() && std::chrono::steady_clock::now() < until && pause(20)) {
        }
        return false;
      }
      if (offset > 0 && shape.gap_ms > 0 && !pause(static_cast<int>(shape.gap_ms))) return false;
      // With size 100, piece 64 and cut 80 the sends cover 0 to 64 and 64 to 80; the next call, at
      // offset 80, drops the connection.
      uint64_t end = std::min({shape.size, offset + shape.piece, shape.cut, shape.stall});
      std::vector<char> buf(end - offset);
      pattern_bytes(offset, buf.data(), buf.size());
      if (!sink.write(buf.data(), buf.size())) return false;
      sent_ += buf.size();
      return true;
    };
    if (req.has_param("chunked")) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [shape, send](size_t offset, httplib::DataSink& sink) {
                                         // Without a length httplib cannot tell where the body
                                         // ends, so the provider has to say so itself.
                                         if (offset >= shape.size) {
                                           sink.done();
                                           return true;
                                         }
                                         return send(offset, sink);
                                       });
    } else {
      res.set_content_provider(
          static_cast<size_t>(shape.size), "application/octet-stream",
          [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
    }
  });
  server_->Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
    ++hits_;
    res.status = std::stoi(req.matches[1]);
    res.set_content("no file here", "text/plain");
  });
  server_->Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
    ++hits_;
    res.set_redirect(req.get_param_value("to"));
  });
}

BodyServer::~BodyServer() {
  stop();
}

bool BodyServer::start() {
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  port_ = listen_on_loopback(*server_, thread_);
  return port_ > 0;
}

void BodyServer::stop() {
  {
    std::lock_guard lock(mu_);
    // Changed under the lock so that a pause() between its test and its wait cannot miss the
    // wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BodyServer::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

bool BodyServer::pause(int ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

}  // namespace testsupport
