#include "support/publisher_server.h"

#include <httplib.h>

#include "support/body_server.h"
#include "support/loopback_listen.h"

namespace testsupport {
namespace {

constexpr int kWaitLimitMs = 10000;
constexpr size_t kPiece = 65536;

}  // namespace

PublisherServer::PublisherServer()
    : certs_(make_test_certificates(dir_.path(), {kRawHost, kClassicHost, kForeignHost})) {
  server_ = std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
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
    cv_.notify_all();
    if (!found) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    res.status = a.status;
    if (a.location) res.set_header("Location", *a.location);
    auto shared = std::make_shared<Answer>(std::move(a));
    const size_t size =
        shared->pattern_size ? static_cast<size_t>(*shared->pattern_size) : shared->body.size();
    if (size == 0 && !shared->hold_body) return;
    auto sent = std::make_shared<size_t>(0);
    auto provider = [this, shared, sent, size](httplib::DataSink& sink) {
      if (*sent == 0 && shared->hold_body && !wait_release()) return false;
      if (*sent < size) {
        const size_t n = std::min(kPiece, size - *sent);
        if (shared->pattern_size) {
          std::string piece(n, '\0');
          pattern_bytes(*sent, piece.data(), n);
          if (!sink.write(piece.data(), n)) return false;
        } else if (!sink.write(shared->body.data() + *sent, n)) {
          return false;
        }
        *sent += n;
      }
      if (*sent == size && !shared->content_length) sink.done();
      return true;
    };
    if (shared->content_length) {
      res.set_content_provider(
          size, "application/octet-stream",
          [provider](size_t, size_t, httplib::DataSink& sink) { return provider(sink); });
    } else {
      res.set_chunked_content_provider(
          "application/octet-stream", [provider](size_t, httplib::DataSink& sink) { return provider(sink); });
    }
  });
}

PublisherServer::~PublisherServer() {
  stop();
}

bool PublisherServer::start() {
  port_ = listen_on_loopback(*server_, thread_);
  return port_ > 0;
}

void PublisherServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::vector<std::string> PublisherServer::connect_to() const {
  std::vector<std::string> out;
  for (const char* host : {kRawHost, kClassicHost, kForeignHost})
    out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void PublisherServer::serve(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

void PublisherServer::release_held() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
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

bool PublisherServer::wait_release() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [this] { return stopping_ || released_; });
  return released_ && !stopping_;
}

}  // namespace testsupport
