#include "support/fake_steam.h"

#include <httplib.h>

#include <algorithm>

#include "support/body_server.h"
#include "support/loopback_listen.h"
#include "util/json.h"

namespace testsupport {

namespace {

constexpr int kWaitLimitMs = 10000;
constexpr const char* kDetailsPath = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

FakeSteam::FakeSteam()
    : certs_(make_test_certificates(dir_.path(), {kApiHost, kContentHost, kImageHost, kImageHost2})) {
  server_ = std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str());
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string host = host_of(req);
    Answer a;
    bool first = false;
    {
      std::lock_guard lock(mu_);
      Seen s{host, req.path, req.method, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[name] = v;
      }
      seen_.push_back(std::move(s));
      int& count = hits_[{host, req.path}];
      first = ++count == 1;
      cv_.notify_all();
      if (host == kApiHost && req.path == kDetailsPath) {
        const std::string field = "publishedfileids%5B0%5D=";
        std::string id;
        if (auto at = req.body.find(field); at != std::string::npos) {
          id = req.body.substr(at + field.size());
          if (auto amp = id.find('&'); amp != std::string::npos) id.resize(amp);
        }
        auto it = details_.find(id);
        if (it == details_.end()) {
          res.status = 404;
          return;
        }
        a = it->second;
      } else {
        auto it = files_.find({host, req.path});
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        a = it->second;
      }
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    auto shared = std::make_shared<Answer>(std::move(a));
    const uint64_t size = shared->pattern_size ? *shared->pattern_size : shared->body.size();
    if (size == 0 && !shared->announced && !shared->chunked) {
      res.set_content("", shared->content_type);
      return;
    }
    auto sent = std::make_shared<uint64_t>(0);
    auto held = std::make_shared<bool>(first && shared->hold_after.has_value());
    auto provider = [this, shared, sent, held, size](httplib::DataSink& sink) {
      if (*held && *sent >= *shared->hold_after) {
        *held = false;
        if (!wait_release()) return false;
      }
      if (*sent > 0 && shared->gap_ms > 0 && !pause(shared->gap_ms)) return false;
      if (*sent < size) {
        uint64_t limit = *held ? std::max<uint64_t>(*shared->hold_after, *sent + 1) : size;
        size_t n = static_cast<size_t>(std::min<uint64_t>({shared->piece, size - *sent, limit - *sent}));
        std::string piece(n, '\0');
        if (shared->pattern_size)
          pattern_bytes(*sent, piece.data(), n);
        else
          std::copy_n(shared->body.data() + *sent, n, piece.data());
        if (!sink.write(piece.data(), n)) return false;
        *sent += n;
      }
      if (*sent >= size) {
        // A shorter body than announced ends in a closed connection.
        if (shared->announced && *shared->announced > size) return false;
        if (shared->chunked) sink.done();
      }
      return true;
    };
    if (shared->chunked) {
      res.set_chunked_content_provider(
          shared->content_type, [provider](size_t, httplib::DataSink& sink) { return provider(sink); });
    } else {
      res.set_content_provider(
          static_cast<size_t>(shared->announced.value_or(size)), shared->content_type,
          [provider](size_t, size_t, httplib::DataSink& sink) { return provider(sink); });
    }
  };
  server_->Get(R"(/.*)", handler);
  server_->Post(R"(/.*)", handler);
}

FakeSteam::~FakeSteam() {
  stop();
}

bool FakeSteam::start() {
  port_ = listen_on_loopback(*server_, thread_);
  return port_ > 0;
}

void FakeSteam::stop() {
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

std::vector<std::string> FakeSteam::connect_to() const {
  std::vector<std::string> out;
  for (const char* host : {kApiHost, kContentHost, kImageHost, kImageHost2})
    out.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(port_));
  return out;
}

void FakeSteam::configure(mavren::ServiceConfig& config) const {
  config.steam_web_api_url = std::string("https://") + kApiHost;
  config.steam_download_host = kContentHost;
  config.steam_image_hosts = {kImageHost, kImageHost2};
  config.ca_file = ca_file();
  for (auto& entry : connect_to()) config.connect_to.push_back(entry);
}

void FakeSteam::details(const std::string& id, Answer answer) {
  if (answer.content_type == "application/octet-stream") answer.content_type = "application/json";
  std::lock_guard lock(mu_);
  details_[id] = std::move(answer);
}

std::string FakeSteam::details_body(const std::string& item_json) {
  return R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[)" + item_json + "]}}";
}

std::string FakeSteam::item_json(const std::string& file_url, uint64_t size,
                                 const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"publishedfileid", "\"1\""},
      {"result", "1"},
      {"consumer_app_id", "730"},
      {"banned", "0"},
      {"file_size", util::json_quote(std::to_string(size))},
      {"filename", "\"mymaps/de_test.bsp\""},
      {"file_url", util::json_quote(file_url)},
      {"time_updated", "1700000000"},
      {"preview_url", "\"\""},
  };
  for (const auto& [k, v] : overrides) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
    if (it != members.end())
      it->second = v;
    else
      members.emplace_back(k, v);
  }
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (v.empty()) continue;  // an empty text leaves the member out
    if (out.size() > 1) out += ",";
    out += util::json_quote(k) + ":" + v;
  }
  return out + "}";
}

void FakeSteam::serve(const std::string& host, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  files_[{host, path}] = std::move(answer);
}

void FakeSteam::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

int FakeSteam::hits(const std::string& host, const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find({host, path});
  return it == hits_.end() ? 0 : it->second;
}

std::vector<FakeSteam::Seen> FakeSteam::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool FakeSteam::pause(int ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool FakeSteam::wait_release() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [this] { return stopping_ || released_; });
  return released_ && !stopping_;
}

}  // namespace testsupport
