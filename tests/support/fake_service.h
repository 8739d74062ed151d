// A stand-in for the service's web site and API on loopback, for tests and scripts/run.
//
// FakeService runs two cpp-httplib servers (the site and, optionally, the API) on 127.0.0.1,
// each on its own listener thread with its own worker pool. Both listeners share one route
// table: the built-in pages (/, /app, /market, /login, /__report), the sign-in's code
// exchange (/v2/users/launcher/exchange, with its CORS answers and cookies), the match
// servers of serve_match_server(), plus whatever
// tests add with serve() and answer(). Every request is recorded as a Hit, headers and body
// included. The page /app reports what it learns through the launcher's page API by POSTing
// JSON to /__report; tests wait for those reports.
//
// The API's own routes (the game token, the access check) have no built-in answer: a test
// scripts each with answer(): status, body, headers, a delay before the head, a slow drip, an
// announced length apart from the real one, a connection dropped mid-body. Every pause ends
// when the service stops.
//
// All public methods are thread-safe. One mutex guards the recorded hits, reports, the /app
// status script, the hang flag and the added routes; two condition variables on it wake
// report waiters and release hung /app requests. start()/stop() are serialised by a second
// mutex and must not be called from a request handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

// The launcher key the launcher's service requests carry (X-Mavren-Launcher-Key).
inline constexpr const char* kLauncherKey =
    "WT2OZWtuNkBXuWUHVXF7XJ25YxyXP5UXGhmuX3adJT5DI3jx6BduAX9wFDZOLyIr";

// A loopback TCP port that was free a moment ago (bound to 127.0.0.1:0 and released).
// 0 when no socket could be bound.
uint16_t free_loopback_port();

// The S256 code challenge of a sign-in's verifier (base64url of its SHA-256, no padding).
std::string s256_challenge(const std::string& verifier);

class FakeService {
 public:
  // Listens on 127.0.0.1:site_port (the site) and 127.0.0.1:api_port (the service API; 0 = none).
  FakeService(uint16_t site_port, uint16_t api_port = 0);
  ~FakeService();  // stops both
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool start();  // false when a port cannot be bound (nothing is left listening then)
  void stop();   // both listeners closed (connections refused); start() may be called again

  uint16_t site_port() const { return site_port_; }
  uint16_t api_port() const { return api_port_; }
  std::string site_url() const;  // "http://127.0.0.1:N"
  std::string api_url() const;   // "http://127.0.0.1:M", empty without an API port

  // How GET /app answers: a queue of statuses used one per request, then `steady` for the rest.
  void script_app_statuses(std::vector<int> statuses, int steady = 200);
  // /app accepts and never answers until hang is switched off (the held requests then answer
  // normally) or the service stops (they get 503 so the worker threads can end).
  void set_app_hang(bool hang);
  // Ends the head delay (Answer::delay) of every scripted answer now held and
  // of all later ones: a test holds an answer until it has seen what the wait
  // should show, instead of betting on how long that takes.
  void release_delays();

  struct Hit {
    std::string method, path, query;  // query: the raw text after '?', without it
    std::chrono::steady_clock::time_point at;
    std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
    std::string body;
  };
  // Recorded requests to that exact path (no query), on the site and the API, oldest first.
  std::vector<Hit> hits(const std::string& path) const;
  void clear_hits();

  // Reports POSTed by the /app page to /__report (JSON bodies), in arrival order.
  std::vector<std::string> reports() const;
  void clear_reports();
  // Blocks until a report satisfying pred has arrived (earlier ones count too) or the deadline
  // passes. pred runs under the service's lock: it must not call back into the service.
  std::optional<std::string> wait_report(std::function<bool(const std::string&)> pred,
                                         std::chrono::milliseconds timeout);

  // Called with each request as it arrives, under the service's lock (it must
  // not call back into the service); none by default.
  void on_hit(std::function<void(const Hit&)> observer);

  // Serve fixed bytes at path (GET and HEAD, status 200) with a content type and, when
  // download_name is not empty, "Content-Disposition: attachment" naming that file. Added
  // routes take precedence over the built-in pages; serving a path again replaces it.
  void serve(const std::string& path, std::string body, std::string content_type,
             std::string download_name = "");

  // A scripted answer.
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};        // before the head is sent
    size_t drip_piece = 0;                     // > 0: the body goes out in pieces this big ...
    std::chrono::milliseconds drip_gap{0};     // ... with this pause before each
    std::optional<uint64_t> announced_length;  // Content-Length (default: the body's size)
    std::optional<size_t> drop_after;          // the connection is closed after this many body bytes
    bool chunked = false;                      // no Content-Length: chunked transfer coding
  };
  // Answers `method` requests to `path` (no query) with `answer` from now on; these take
  // precedence over every other route. A body shorter than its announced length ends in a
  // closed connection.
  void answer(const std::string& method, const std::string& path, Answer answer);

  // The match-server lookup of a join, GET match_server_path(id): 200 with
  // {"address": address} for the Authorization "Bearer " + websocket_cookie,
  // 401 for any other or none. Serving an id again replaces it; a scripted
  // answer() of the same path takes precedence.
  void serve_match_server(const std::string& match_id, std::string address,
                          std::string websocket_cookie = "websocket-cookie-value");
  static std::string match_server_path(const std::string& match_id);

  // The code exchange the page posts: the JSON body {code, state, code_verifier, set_cookies}
  // is accepted (200, both session cookies set, Path=/, HttpOnly) when its code is `code` and
  // the S256 challenge of its verifier is `code_challenge`; anything else gets 400. Without a
  // rule every exchange is refused. CORS answers admit the site's origin with credentials.
  struct ExchangeRule {
    std::string code;
    std::string code_challenge;
    std::string session_cookie = "session-cookie-value";
    std::string websocket_cookie = "websocket-cookie-value";
    std::chrono::milliseconds delay{0};  // before a POST is answered
  };
  void accept_exchange(ExchangeRule rule);

 private:
  struct Route {
    std::string body, content_type, disposition;
  };
  void answer_scripted(std::unique_lock<std::mutex>& lock, const Answer& answer, httplib::Response& res);
  void answer_exchange(std::unique_lock<std::mutex>& lock, const httplib::Request& req,
                       httplib::Response& res);
  // Sleeps up to `pause` with the lock released; false when the service is stopping.
  bool pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause);
  // The same for a head delay, which release_delays() also ends.
  bool delay(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds delay);
  struct Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };

  bool start_listener(Listener& l, uint16_t port);
  void stop_listener(Listener& l);
  void handle(const httplib::Request& req, httplib::Response& res);
  void answer_app(std::unique_lock<std::mutex>& lock, httplib::Response& res);

  const uint16_t site_port_;
  const uint16_t api_port_;

  std::mutex lifecycle_mu_;  // serialises start() and stop()
  Listener site_;
  Listener api_;

  mutable std::mutex mu_;
  std::condition_variable report_cv_;
  std::condition_variable hang_cv_;
  bool stopping_ = false;
  bool hang_ = false;
  bool delays_released_ = false;
  std::deque<int> app_statuses_;
  int app_steady_ = 200;
  std::vector<Hit> hits_;
  std::vector<std::string> reports_;
  std::map<std::string, Route> routes_;
  std::function<void(const Hit&)> observer_;
  std::map<std::pair<std::string, std::string>, Answer> answers_;  // (method, path)
  std::optional<ExchangeRule> exchange_;
  std::map<std::string, std::pair<std::string, std::string>> match_servers_;  // path -> (address, cookie)
};

}  // namespace testsupport
