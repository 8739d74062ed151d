/*
 * Plays the site and, when it has a port, the API on loopback, with one httplib server for each
 * and a common handle(). handle() logs the request, then tries the scripted answers, the code
 * exchange, the match servers, the served files and the built-in pages in that order. mu_ guards
 * the scripts, hits and reports; a request holds it throughout, except while it waits on hang_cv_.
 * Slow bodies are sent after handle() has returned and take mu_ again to pause. Stopping sets
 * stopping_ and wakes the waiting requests before the servers are joined.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"

namespace testsupport {
namespace {

// Enough workers that a few hung /app requests never starve the rest of a test.
constexpr size_t kWorkers = 24;

// Reports back to the test what the launcher's page API gave this page.
constexpr const char* kAppPage = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>MAVREN stand-in</title></head>
<body>
<h1>MAVREN stand-in: /app reached</h1>
<p>Launcher version: <span id="version">unknown</span></p>
<p>Latest heartbeat: <span id="heartbeat">none yet</span></p>
<script>
(function () {
  "use strict";
  function report(obj) {
    try {
      fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                          body: JSON.stringify(obj)}).catch(function () {});
    } catch (e) {}
  }
  function text(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }
  report({kind: "loaded", href: location.href});
  // Marks the moment the page has loaded, for timing scripts reading the hit log.
  window.addEventListener("load", function () { new Image().src = "/__loaded"; });
  var api = window.__MAVREN__;
  var version = document.getElementById("version");
  var heartbeat = document.getElementById("heartbeat");
  function onHeartbeat(event) {
    var payload = event ? event.payload : null;
    heartbeat.textContent = JSON.stringify(payload);
    report({kind: "heartbeat", payload: payload});
  }
  // The benchmarks' bare window has no bridge: /app?without-bridge does the
  // same page work, with the version and the heartbeat (at the launcher's
  // resend period at rest) from the page's own timer.
  if (!api && location.search === "?without-bridge") {
    version.textContent = "none";
    report({kind: "version", value: null});
    var beat = function () { onHeartbeat({payload: {running: false, confirmed: false}}); };
    setTimeout(function () { beat(); setInterval(beat, 16000); }, 0);
    return;
  }
  if (!api || !api.core || typeof api.core.invoke !== "function") {
    version.textContent = "page API missing";
    report({kind: "version", error: "page API missing"});
    return;
  }
  Promise.resolve().then(function () { return api.core.invoke("launcher_version"); }).then(
    function (value) {
      version.textContent = typeof value === "string" ? value : JSON.stringify(value);
      report({kind: "version", value: value});
    },
    function (err) {
      version.textContent = "error: " + text(err);
      report({kind: "version", error: text(err)});
    });
  if (api.event && typeof api.event.listen === "function") {
    Promise.resolve().then(function () {
      return api.event.listen("launcher-heartbeat", onHeartbeat);
    }).catch(function (err) { report({kind: "heartbeat", error: text(err)}); });
  }
})();
</script>
</body>
</html>
)html";

// Served for /market, the paths below it and /login. It uses no launcher API and only reports its
// own address.
constexpr const char* kMarketPage = R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>MAVREN stand-in market</title></head>
<body>
<h1>MAVREN stand-in: market reached</h1>
<script>
try {
  fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                      body: JSON.stringify({kind: "loaded", href: location.href})}).catch(function () {});
} catch (e) {}
</script>
</body>
</html>
)html";

constexpr const char* kExchangePath = "/v2/users/launcher/exchange";

// The cast to unsigned char matters: tolower() is undefined for negative char values. Header names
// ignore case, so hits keep them in this one form.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Gives the raw text after the first question mark, still percent-encoded; "/app?a=1?b" gives
// "a=1?b", and a target without one gives an empty string.
std::string query_of(const std::string& target) {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// httplib adds the peer's addresses as pseudo headers; they were never sent.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// A quoted-string fallback for every client plus the RFC 6266 extended form for names that
// are not plain ASCII.
std::string content_disposition(const std::string& name) {
  // Each byte outside printable ASCII becomes one underscore in the fallback, so an "é", two bytes
  // in UTF-8, shows as two.
  std::string quoted;
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20) {
      ascii = false;
      quoted += '_';
    } else {
      // A bare quote would end the quoted string early, and a backslash would swallow the
      // character after it.
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += static_cast<char>(c);
    }
  }
  std::string value = "attachment; filename=\"" + quoted + "\"";
  if (!ascii) {
    static const char* hex = "0123456789ABCDEF";
    value += "; filename*=UTF-8''";
    for (unsigned char c : name) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        value += static_cast<char>(c);
      } else {
        value += '%';
        // The high half of the byte comes first: the bytes C3 A9 of "é" become %C3%A9.
        value += hex[c >> 4];
        value += hex[c & 15];
      }
    }
  }
  return value;
}

void set_loopback_socket_options(socket_t sock) {
  // Only SO_REUSEADDR: SO_REUSEPORT would let a second service share a port that is in use.
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Sends small writes at once instead of gathering them, so that the pieces of a dripped body
  // leave at their own times.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

}  // namespace

// The hash is encoded as raw bytes, not as hex: 32 bytes make 43 characters without padding.
// answer_exchange() compares this text with the registered challenge.
std::string s256_challenge(const std::string& verifier) {
  auto digest = util::sha256_bytes(verifier);
  return util::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Binding to port 0 lets the kernel choose, and getsockname() tells which port it took. The socket
// is closed before the return, so the number is not reserved for the caller. 0 means failure.
uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  uint16_t port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

FakeService::FakeService(uint16_t site_port, uint16_t api_port)
    : site_port_(site_port), api_port_(api_port) {}

FakeService::~FakeService() {
  stop();
}

std::string FakeService::site_url() const {
  return "http://127.0.0.1:" + std::to_string(site_port_);
}

std::string FakeService::api_url() const {
  return api_port_ == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(api_port_);
}

bool FakeService::start() {
  // Keeps start() and stop() apart from each other. It cannot be mu_, since stopping joins workers
  // that may need mu_ to finish their requests.
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (site_.server) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Must be false before the first request arrives, or held and delayed requests would be
    // answered 503 at once.
    stopping_ = false;
  }
  // An API port of 0 means that no second listener is wanted. If the second one fails, the first
  // is already running, so the code below takes both down; stop_listener() skips one that was
  // never set up.
  if (start_listener(site_, site_port_) && (api_port_ == 0 || start_listener(api_, api_port_))) {
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  hang_cv_.notify_all();
  stop_listener(site_);
  stop_listener(api_);
  return false;
}

void FakeService::stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Held /app requests must end first: the server's stop joins its worker threads.
  hang_cv_.notify_all();
  stop_listener(site_);
  stop_listener(api_);
}

bool FakeService::start_listener(Listener& l, uint16_t port) {
  auto server = std::make_unique<httplib::Server>();
  // httplib takes ownership of the pool and deletes it.
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server->set_socket_options(set_loopback_socket_options);
  // Short idle and read limits keep stop() quick while a client holds a connection open.
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(2, 0);
  // Both listeners use this handler, so a path gets the same answer on the site's port and on the
  // API's. Get() also covers HEAD requests.
  httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // Binding on the caller's thread shows a port in use at once, before the listener or its thread
  // has been touched.
  if (!server->bind_to_port("127.0.0.1", port)) return false;

  // httplib's stop() does nothing before the server runs, so wait until it does.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Taken before the server moves into the listener; the thread and the wait below go on using
  // this pointer.
  httplib::Server* raw = server.get();
  l.thread = std::thread([raw, ended] {
    raw->listen_after_bind();
    ended->store(true);
  });
  l.server = std::move(server);
  // The wait ends when the server runs, when listening has already failed, or after ten seconds.
  // On failure the listener stays filled in and start() clears it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && !ended->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return raw->is_running();
}

void FakeService::stop_listener(Listener& l) {
  if (!l.server) return;
  // The order matters: the thread is still inside the server until stop() makes it return, so the
  // object may go only after the join.
  l.server->stop();
  if (l.thread.joinable()) l.thread.join();
  l.server.reset();
}

void FakeService::handle(const httplib::Request& req, httplib::Response& res) {
  // Passed on to the answers that may wait, since waiting on hang_cv_ has to release it for other
  // requests.
  std::unique_lock<std::mutex> lock(mu_);
  Hit hit;
  hit.method = req.method;
  hit.path = req.path;
  hit.query = query_of(req.target);
  hit.at = std::chrono::steady_clock::now();
  for (const auto& [name, value] : req.headers) {
    if (is_pseudo_header(name)) continue;
    auto [it, inserted] = hit.headers.emplace(lower(name), value);
    // A header sent twice is kept as one value: "a" and then "b" are logged as "a, b".
    if (!inserted) it->second += ", " + value;
  }
  hit.body = req.body;
  // The observer runs under mu_ and before the hit is listed, so it must not call methods of this
  // service that take the lock, such as hits().
  if (observer_) observer_(hit);
  hits_.push_back(std::move(hit));

  // Looked up by exact method and path, without the query, and ahead of the built-in answers. A
  // script for GET therefore leaves HEAD alone.
  if (auto it = answers_.find({req.method, req.path}); it != answers_.end()) {
    // A copy, because a delay releases the lock and answer() may replace the entry meanwhile.
    Answer scripted = it->second;
    answer_scripted(lock, scripted, res);
    return;
  }
  if (req.path == kExchangePath) {
    answer_exchange(lock, req, res);
    return;
  }
  if (auto it = match_servers_.find(req.path); it != match_servers_.end() && req.method == "GET") {
    const auto& [address, cookie] = it->second;
    // The launcher has to present the websocket cookie registered for this match as its bearer
    // token.
    if (req.get_header_value("Authorization") != "Bearer " + cookie) {
      res.status = 401;
      res.set_content(R"({"code":"unauthorized"})", "application/json");
      return;
    }
    res.status = 200;
    res.set_content(util::to_compact_json(util::Json{{"address", address}}), "application/json");
    return;
  }

  const bool get = req.method == "GET" || req.method == "HEAD";
  if (get) {
    // Comes before the built-in pages, so serve() can replace even "/" or "/app".
    if (auto it = routes_.find(req.path); it != routes_.end()) {
      res.status = 200;
      if (!it->second.disposition.empty()) res.set_header("Content-Disposition", it->second.disposition);
      res.set_content(it->second.body, it->second.content_type);
      return;
    }
    if (req.path == "/") {
      res.status = 200;
      res.set_content("MAVREN stand-in", "text/plain; charset=utf-8");
      return;
    }
    if (req.path == "/app") {
      answer_app(lock, res);
      return;
    }
    if (req.path == "/market" || req.path.starts_with("/market/") || req.path == "/login") {
      res.status = 200;
      res.set_content(kMarketPage, "text/html; charset=utf-8");
      return;
    }
  }
  if (req.path == "/__report" && req.method == "POST") {
    reports_.push_back(req.body);
    report_cv_.notify_all();
    res.status = 204;
    return;
  }
  // Reached by an unknown path, and also by a known one asked with a method that it does not take.
  res.status = 404;
  res.set_content("not found", "text/plain; charset=utf-8");
}

// Releases the lock while it waits. True means that the full time has passed, false that the
// service is stopping; release_delays() does not shorten it.
bool FakeService::pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause) {
  return !hang_cv_.wait_for(lock, pause, [this] { return stopping_; });
}

void FakeService::answer_scripted(std::unique_lock<std::mutex>& lock, const Answer& answer,
                                  httplib::Response& res) {
  if (answer.delay.count() > 0 && !delay(lock, answer.delay)) {
    res.status = 503;
    return;
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  // With no special delivery asked for, httplib sends the body in one go with its true length.
  if (answer.drip_piece == 0 && !answer.announced_length && !answer.drop_after && !answer.chunked) {
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // Shared with the provider below, which runs after handle() has returned and its copy of the
  // answer is gone.
  auto body = std::make_shared<const std::string>(answer.body);
  // A drop point past the end changes nothing here: a body of 10 bytes has limit 4 with drop_after
  // 4, and limit 10 with drop_after 99.
  const size_t limit = std::min(body->size(), answer.drop_after.value_or(body->size()));
  const size_t piece = answer.drip_piece == 0 ? body->size() : answer.drip_piece;
  const auto gap = answer.drip_gap;
  if (answer.chunked) {
    const bool whole = !answer.drop_after;
    res.set_chunked_content_provider(
        answer.content_type, [this, body, limit, piece, gap, whole](size_t offset, httplib::DataSink& sink) {
          if (offset >= limit) {
            // With a drop point the closing chunk is never sent, even when the limit equals the
            // body's size, so the client can tell that the body was broken off.
            if (!whole) return false;
            sink.done();
            return true;
          }
          if (gap.count() > 0) {
            // The request's own lock is no longer held at this stage. The gap comes before every
            // piece, the first included.
            std::unique_lock<std::mutex> lock(mu_);
            if (!pause(lock, gap)) return false;
          }
          return sink.write(body->data() + offset, std::min(piece, limit - offset));
        });
    return;
  }
  res.set_content_provider(
      answer.announced_length.value_or(body->size()), answer.content_type,
      [this, body, limit, piece, gap](size_t offset, size_t length, httplib::DataSink& sink) {
        // Returning false makes httplib close the connection: the rest never comes.
        if (offset >= limit) return false;
        if (gap.count() > 0) {
          std::unique_lock<std::mutex> lock(mu_);
          if (!pause(lock, gap)) return false;
        }
        // A body of 10 bytes announced as 20, in pieces of 4, goes out as 4, 4 and 2, and the next
        // call drops the connection. When less is announced than the body holds, `length` ends it
        // there.
        size_t n = std::min({piece, limit - offset, length});
        return sink.write(body->data() + offset, n);
      });
}

void FakeService::answer_exchange(std::unique_lock<std::mutex>& lock, const httplib::Request& req,
                                  httplib::Response& res) {
  const std::string origin = req.get_header_value("Origin");
  // Set before anything can fail, so that the page can read refusals too. A browser accepts
  // credentials only when the answer names the exact origin.
  if (origin == site_url()) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Vary", "Origin");
  }
  // The browser's preflight request, which it sends before a cross-origin POST with a JSON body.
  if (req.method == "OPTIONS") {
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "POST");
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    return;
  }
  // The lock is free during this wait, so a rule set meanwhile by accept_exchange() is the one
  // checked below.
  if (exchange_ && exchange_->delay.count() > 0 && !pause(lock, exchange_->delay)) {
    res.status = 503;
    return;
  }
  // Parses without exceptions: malformed text gives a value that is no object and ends in the 400
  // below.
  auto body = util::Json::parse(req.body, nullptr, false);
  auto text = [&](const char* key) {
    auto it = body.is_object() ? body.find(key) : body.end();
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The rule is tested first, as the later parts read through it. The verifier must hash to the
  // registered challenge, which ties the exchange to the login that made it.
  bool accepted = exchange_ && body.is_object() && body.value("set_cookies", false) == true &&
                  !text("state").empty() && text("code") == exchange_->code &&
                  s256_challenge(text("code_verifier")) == exchange_->code_challenge;
  if (!accepted) {
    res.status = 400;
    res.set_content(R"({"code":"invalid_code"})", "application/json");
    return;
  }
  res.status = 200;
  res.set_header("Set-Cookie",
                 "jwt_session=" + exchange_->session_cookie + "; Path=/; HttpOnly; SameSite=Lax");
  // httplib keeps repeated headers, so this adds a second cookie and does not replace the first.
  res.set_header("Set-Cookie",
                 "jwt_websocket_session=" + exchange_->websocket_cookie + "; Path=/; HttpOnly; SameSite=Lax");
  res.set_content("{}", "application/json");
}

void FakeService::answer(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answers_[{method, path}] = std::move(answer);
}

std::string FakeService::match_server_path(const std::string& match_id) {
  return "/socket/matches/" + match_id + "/server";
}

void FakeService::serve_match_server(const std::string& match_id, std::string address,
                                     std::string websocket_cookie) {
  std::lock_guard<std::mutex> lock(mu_);
  match_servers_[match_server_path(match_id)] = {std::move(address), std::move(websocket_cookie)};
}

// An exchange does not use the rule up; the same code is accepted until another rule replaces it.
void FakeService::accept_exchange(ExchangeRule rule) {
  std::lock_guard<std::mutex> lock(mu_);
  exchange_ = std::move(rule);
}

void FakeService::answer_app(std::unique_lock<std::mutex>& lock, httplib::Response& res) {
  // The lock is released while the request hangs, so other requests go on and the hit can already
  // be seen in hits().
  hang_cv_.wait(lock, [this] { return !hang_ || stopping_; });
  if (stopping_) {
    res.status = 503;
    res.set_content("stopping", "text/plain; charset=utf-8");
    return;
  }
  // With the script {500, 502} and steady 200, successive requests get 500, 502, 200, 200. A HEAD
  // request uses up an entry too.
  int status = app_steady_;
  if (!app_statuses_.empty()) {
    status = app_statuses_.front();
    app_statuses_.pop_front();
  }
  res.status = status;
  res.set_content(kAppPage, "text/html; charset=utf-8");
}

void FakeService::on_hit(std::function<void(const Hit&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

void FakeService::script_app_statuses(std::vector<int> statuses, int steady) {
  std::lock_guard<std::mutex> lock(mu_);
  // Drops whatever is left of an earlier script.
  app_statuses_.assign(statuses.begin(), statuses.end());
  app_steady_ = steady;
}

bool FakeService::delay(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay) {
  // Unlike pause(), it also ends early on release_delays(), and that counts as success: the answer
  // then goes out at once.
  hang_cv_.wait_for(lock, delay, [this] { return stopping_ || delays_released_; });
  return !stopping_;
}

void FakeService::release_delays() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag stays set, so delays that begin later are skipped as well.
    delays_released_ = true;
  }
  hang_cv_.notify_all();
}

void FakeService::set_app_hang(bool hang) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hang_ = hang;
  }
  hang_cv_.notify_all();
}

std::vector<FakeService::Hit> FakeService::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Hit> out;
  for (const auto& h : hits_) {
    // The stored path has no query, so "/app" also finds requests for "/app?x=1", in order of
    // arrival.
    if (h.path == path) out.push_back(h);
  }
  return out;
}

void FakeService::clear_hits() {
  std::lock_guard<std::mutex> lock(mu_);
  hits_.clear();
}

std::vector<std::string> FakeService::reports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reports_;
}

void FakeService::clear_reports() {
  std::lock_guard<std::mutex> lock(mu_);
  reports_.clear();
}

std::optional<std::string> FakeService::wait_report(std::function<bool(const std::string&)> pred,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Scan everything each time: clear_reports() may have run while we slept.
    for (const auto& r : reports_) {
      // Gives the oldest match and leaves it in the list: the same wait finds it again until
      // clear_reports(). The predicate runs under mu_ and must not call back into the service.
      if (pred(r)) return r;
    }
    // Tested after the scan, so a timeout of zero still looks once and a report that arrives right
    // at the deadline is not missed.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    report_cv_.wait_until(lock, deadline);
  }
}

void FakeService::serve(const std::string& path, std::string body, std::string content_type,
                        std::string download_name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces an earlier body at this path. An empty download name leaves the disposition empty,
  // and handle() then sends no such header.
  routes_[path] = Route{std::move(body), std::move(content_type),
                        download_name.empty() ? std::string() : content_disposition(download_name)};
}

}  // namespace testsupport
