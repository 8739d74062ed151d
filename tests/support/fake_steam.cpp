/*
 * Runs one TLS server that plays several hosts and picks the scripted answer by the request's Host
 * header and path. The test's thread fills the maps through details() and serve(), while requests
 * read them under the same mutex. One handler takes GET and POST, records the request, copies the
 * matching answer and sends it after unlocking. What has no script gets 404. configure() points
 * the program under test at this server.
 */
#include "support/fake_steam.h"

#include <httplib.h>

#include <algorithm>

#include "util/json.h"

namespace testsupport {

namespace {

// detail_hits() in the header spells out the same path; the two must stay equal or it counts
// nothing.
constexpr const char* kDetailsPath = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";

// Drops the port, so "api.steam.example:443" matches the bare host names used as map keys; a
// header without a colon stays whole.
std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace

FakeSteam::FakeSteam()
    : TlsTestServer({kApiHost, kContentHost, kImageHost, kImageHost2},
                    {kApiHost, kContentHost, kImageHost, kImageHost2}) {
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
      // Recorded and counted before the lookup, so requests that end in 404 show up in seen() and
      // hits() too.
      seen_.push_back(std::move(s));
      int& count = hits_[{host, req.path}];
      first = ++count == 1;
      cv_.notify_all();
      if (host == kApiHost && req.path == kDetailsPath) {
        // The form key publishedfileids[0] in its percent-encoded spelling. A body of
        // "itemcount=1&publishedfileids%5B0%5D=42&x=1" yields id "42".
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
        // A copy: the script stays intact for the next request, and the lock can go before a slow
        // or held body is sent.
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
    StreamedBody body{.bytes = std::move(a.body),
                      .pattern_size = a.pattern_size,
                      .content_type = a.content_type,
                      .piece = a.piece,
                      .gap_ms = a.gap_ms,
                      .chunked = a.chunked,
                      .announced = a.announced,
                      .hold_after = first ? a.hold_after : std::nullopt};
    // An empty body with its length neither announced nor chunked has nothing to stream. An empty
    // one that is announced or chunked still goes through stream().
    if (body.size() == 0 && !body.announced && !body.chunked) {
      res.set_content("", body.content_type);
      return;
    }
    stream(res, std::move(body));
  };
  server().Get(R"(/.*)", handler);
  server().Post(R"(/.*)", handler);
}

FakeSteam::~FakeSteam() {
  // Stopped here because the handler uses this class's maps, which are destroyed before the base
  // destructor runs.
  stop();
}

void FakeSteam::configure(mavren::ServiceConfig& config) const {
  config.steam_web_api_url = std::string("https://") + kApiHost;
  config.steam_download_host = kContentHost;
  config.steam_image_hosts = {kImageHost, kImageHost2};
  config.ca_file = ca_file();
  for (auto& entry : connect_to()) config.connect_to.push_back(entry);
}

void FakeSteam::details(const std::string& id, Answer answer) {
  // The struct's default type is taken as "not set", so a details answer cannot be sent as
  // application/octet-stream; another type is kept.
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
  // Values are raw JSON text, so a string needs its own quotes: {"banned", "1"} gives "banned":1.
  // A known name is replaced in place, a new one is appended, and the last of two equal names
  // wins.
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
    // Only the brace is there before the first member written, so skipped members leave no stray
    // comma.
    if (out.size() > 1) out += ",";
    out += util::json_quote(k) + ":" + v;
  }
  return out + "}";
}

void FakeSteam::serve(const std::string& host, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  files_[{host, path}] = std::move(answer);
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

}  // namespace testsupport
