// A stand-in for the service's web site and API on loopback, for tests and scripts/run.
//
// FakeService runs two cpp-httplib servers (the site and, optionally, the API) on 127.0.0.1,
// each on its own listener thread with its own worker pool. Both listeners share one route
// table: the built-in pages (/, /app, /market, /__report) plus whatever tests add with
// serve(). Every request is recorded as a Hit. The page /app reports what it learns through
// the launcher's page API by POSTing JSON to /__report; tests wait for those reports.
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

// A loopback TCP port that was free a moment ago (bound to 127.0.0.1:0 and released).
// 0 when no socket could be bound.
uint16_t free_loopback_port();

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

 private:
  struct Route {
    std::string body, content_type, disposition;
  };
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
  std::deque<int> app_statuses_;
  int app_steady_ = 200;
  std::vector<Hit> hits_;
  std::vector<std::string> reports_;
  std::map<std::string, Route> routes_;
  std::function<void(const Hit&)> observer_;
};

}  // namespace testsupport
