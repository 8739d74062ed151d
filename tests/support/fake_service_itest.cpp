// The loopback service stand-in, exercised over real HTTP, in process and as the fake-service
// executable.
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/paths.h"

// The tests drive a FakeService over real loopback HTTP and check both sides of the exchange: what
// the client receives and what the service recorded. Each in-process test builds its own service,
// mostly through start_service(), scripts it, sends requests with httplib clients, and leaves the
// stopping to the service's destructor, so tests share no state. The FakeServiceProgram tests
// instead spawn the executable with posix_spawn, which needs environ, and watch its stdout, ports
// and exit status. Waits are bounded by timeouts, so that a stuck service shows up as a failed
// check instead of a hung run.
extern char** environ;

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Owns the service, so a test must keep it alive as long as its clients and background requests
// are in use. The 5 s read timeout of client() turns an answer that never comes into a failed
// result.
struct Started {
  std::unique_ptr<FakeService> service;
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service->site_port());
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(5, 0);
    return c;
  }
};

// A service on fresh ports; retried because another process may grab a port in between.
Started start_service(bool with_api = false) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t site = free_loopback_port();
    uint16_t api = with_api ? free_loopback_port() : 0;
    // The first probe's port is already released when the second runs, so both can yield the same
    // number, and two listeners cannot share it. Without an API, api is 0, which no usable site
    // port equals.
    if (site == 0 || site == api) continue;
    // The ports are fixed at construction, so each attempt needs a new object.
    auto service = std::make_unique<FakeService>(site, api);
    if (service->start()) return Started{std::move(service)};
  }
  ADD_FAILURE() << "no free loopback port";
  // ADD_FAILURE records the failure but does not return. Callers dereference the service without a
  // check, so they get an object that was never started instead of a null pointer.
  return Started{std::make_unique<FakeService>(free_loopback_port())};
}

TEST(FakeService, FreeLoopbackPortIsBindable) {
  uint16_t port = free_loopback_port();
  ASSERT_NE(port, 0);
  FakeService service(port);
  EXPECT_TRUE(service.start());
}

TEST(FakeService, AppFollowsStatusScriptThenSteady) {
  auto s = start_service();
  s.service->script_app_statuses({503, 503}, 200);
  auto cli = s.client();
  std::vector<int> seen;
  // Four requests against two queued statuses: the first two use up the 503s, the last two get the
  // steady 200.
  for (int i = 0; i < 4; ++i) {
    auto res = cli.Get("/app");
    // The result is empty when no HTTP answer arrived, so it must be checked before res-> is used.
    // A 503 still counts as an answer here.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    seen.push_back(res->status);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find("MAVREN stand-in: /app reached"), std::string::npos);
  }
  EXPECT_EQ(seen, (std::vector<int>{503, 503, 200, 200}));
  EXPECT_EQ(s.service->hits("/app").size(), 4u);

  // A new script replaces what is left of the old one.
  s.service->script_app_statuses({500}, 404);
  // The queue now holds one 500, and the steady 404 takes over from the second request on; the
  // earlier steady 200 no longer applies.
  auto a = cli.Get("/app");
  auto b = cli.Get("/app");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 500);
  EXPECT_EQ(b->status, 404);
}

TEST(FakeService, BuiltInPages) {
  auto s = start_service();
  auto cli = s.client();
  struct Case {
    const char* path;
    int status;
    const char* needle;
  };
  // /market also covers the paths below it, but the match has to end at a slash: /market/sell gets
  // the page, while /marketplace, which merely begins with the same letters, is a 404.
  for (const Case& c : {Case{"/", 200, "MAVREN stand-in"}, Case{"/market", 200, "\"loaded\""},
                        Case{"/market/sell", 200, "\"loaded\""}, Case{"/nowhere", 404, "not found"},
                        Case{"/marketplace", 404, "not found"}}) {
    SCOPED_TRACE(c.path);
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.needle), std::string::npos) << res->body;
    // httplib's client does not follow redirects unless told to, so a redirect would be visible
    // here.
    EXPECT_FALSE(res->has_header("Location"));
  }
  auto app = cli.Get("/app");
  ASSERT_TRUE(app);
  // The page's script is not run here; these needles only check that its text mentions the calls,
  // report kinds and properties it depends on.
  for (const char* needle : {"launcher_version", "launcher-heartbeat", "/__report", "\"version\"",
                             "\"heartbeat\"", "location.href", "textContent"}) {
    EXPECT_NE(app->body.find(needle), std::string::npos) << needle;
  }
  // Together with the textContent needle above, this keeps the page writing values as plain text,
  // never as markup.
  EXPECT_EQ(app->body.find("innerHTML"), std::string::npos);
}

TEST(FakeService, HangHoldsAppUntilReleased) {
  auto s = start_service();
  s.service->set_app_hang(true);

  httplib::Client impatient("127.0.0.1", s.service->site_port());
  // Seconds and microseconds: 300'000 is 0.3 s, short enough to give up while /app is still held.
  impatient.set_read_timeout(0, 300'000);
  auto t0 = std::chrono::steady_clock::now();
  auto res = impatient.Get("/app");
  EXPECT_FALSE(res);
  // Read, not Connection: the service accepted the request and then stayed silent.
  EXPECT_EQ(res.error(), httplib::Error::Read);
  // 250 ms leaves some slack below the 300 ms timeout while still ruling out an immediate failure.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  // Other paths keep answering while /app is held.
  auto cli = s.client();
  auto root = cli.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);

  // A held request answers once the hang is lifted.
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", s.service->site_port());
    c.set_read_timeout(10, 0);
    auto r = c.Get("/app");
    return r ? r->status : -1;
  });
  // Still pending after 300 ms means the request is held, since an unhindered loopback answer
  // would long be back.
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  s.service->set_app_hang(false);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), 200);
}

TEST(FakeService, StopReleasesHeldRequestsPromptly) {
  auto s = start_service();
  s.service->set_app_hang(true);
  auto pending = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", s.service->site_port());
    c.set_read_timeout(10, 0);
    auto r = c.Get("/app");
    return r ? r->status : -1;
  });
  // Wait until the request is being held.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // A hit is recorded on arrival, before the request is held, so it can be seen while the client
  // is still waiting.
  while (s.service->hits("/app").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop also ends at its deadline; this tells the two outcomes apart.
  ASSERT_EQ(s.service->hits("/app").size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  s.service->stop();
  // Far below the client's 10 s read timeout, so stop() cannot have returned merely because the
  // client gave up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // Either a 503 or a broken connection (-1) will do; only a normal page would mean that the stop
  // was mistaken for a lifted hang.
  EXPECT_NE(pending.get(), 200);
}

TEST(FakeService, StopRefusesConnectionsAndStartServesAgain) {
  auto s = start_service(/*with_api=*/true);
  const uint16_t ports[] = {s.service->site_port(), s.service->api_port()};
  auto get_root = [](uint16_t port) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    return c.Get("/");
  };
  for (uint16_t port : ports) {
    auto res = get_root(port);
    ASSERT_TRUE(res) << port;
    EXPECT_EQ(res->status, 200);
  }

  // A client holding a keep-alive connection must not keep stop() waiting long.
  httplib::Client keep("127.0.0.1", ports[0]);
  // The client stays in scope with its idle connection open while stop() runs below.
  keep.set_keep_alive(true);
  ASSERT_TRUE(keep.Get("/"));
  auto t0 = std::chrono::steady_clock::now();
  s.service->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  for (uint16_t port : ports) {
    auto res = get_root(port);
    EXPECT_FALSE(res) << port;
    // A refused connect is reported as Connection, which shows that the listening socket is gone
    // and not just unresponsive.
    EXPECT_EQ(res.error(), httplib::Error::Connection) << port;
  }
  s.service->stop();  // stopping twice is harmless

  ASSERT_TRUE(s.service->start());
  for (uint16_t port : ports) {
    auto res = get_root(port);
    ASSERT_TRUE(res) << port;
    EXPECT_EQ(res->status, 200);
  }
  // Hits from both listeners are recorded together.
  EXPECT_EQ(s.service->hits("/").size(), 5u);
}

TEST(FakeService, StartFailsWhenPortIsTaken) {
  auto s = start_service();
  FakeService second(s.service->site_port());
  EXPECT_FALSE(second.start());
  // The first one still answers.
  auto res = s.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A taken API port fails the whole start and leaves the site port free.
  uint16_t site = free_loopback_port();
  // The site port is free but the API port is the one the first service listens on, so only the
  // second bind can fail.
  FakeService third(site, s.service->site_port());
  EXPECT_FALSE(third.start());
  // The third service is still in scope, so its destructor has not run: the site port can only be
  // free because the failed start() released it.
  FakeService fourth(site);
  EXPECT_TRUE(fourth.start());
}

TEST(FakeService, RecordsHitsWithQueryHeadersAndBody) {
  auto s = start_service();
  auto cli = s.client();
  httplib::Headers headers = {{"X-Custom-Thing", "one"}};
  // Nothing serves /api/thing, but any HTTP answer satisfies the assertion; requests without a
  // route are recorded as well.
  ASSERT_TRUE(cli.Post("/api/thing?a=1&b=%20x", headers, "{\"k\":1}", "application/json"));
  ASSERT_TRUE(cli.Get("/app?from=test"));

  auto posts = s.service->hits("/api/thing");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // The query is kept raw: %20 is not decoded to a space.
  EXPECT_EQ(posts[0].query, "a=1&b=%20x");
  EXPECT_EQ(posts[0].body, "{\"k\":1}");
  EXPECT_EQ(posts[0].headers["x-custom-thing"], "one");
  EXPECT_EQ(posts[0].headers["content-type"], "application/json");
  // httplib's server may add a REMOTE_ADDR entry to the request headers itself; a hit must list
  // only what the client sent.
  EXPECT_EQ(posts[0].headers.count("remote_addr"), 0u);

  auto apps = s.service->hits("/app");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].query, "from=test");
  EXPECT_GE(apps[0].at, posts[0].at);
  // Lookup is by bare path, so a path with its query attached matches nothing.
  EXPECT_TRUE(s.service->hits("/app?from=test").empty());

  s.service->clear_hits();
  EXPECT_TRUE(s.service->hits("/app").empty());
  EXPECT_TRUE(s.service->hits("/api/thing").empty());
}

TEST(FakeService, ReportsArriveInOrderAndWake) {
  auto s = start_service();
  auto cli = s.client();
  const std::string loaded = R"({"kind":"loaded","href":"http://127.0.0.1/app"})";
  const std::string version = R"({"kind":"version","value":"0.3.21"})";
  for (const auto& body : {loaded, version}) {
    auto res = cli.Post("/__report", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
  }
  EXPECT_EQ(s.service->reports(), (std::vector<std::string>{loaded, version}));

  auto is_version = [](const std::string& r) { return r.find("\"version\"") != std::string::npos; };
  // A zero timeout still looks at the reports already stored before it gives up, so this works as
  // a plain lookup.
  EXPECT_EQ(s.service->wait_report(is_version, 0ms), version);

  // Nothing matching: the wait ends at its deadline.
  auto t0 = std::chrono::steady_clock::now();
  auto none = s.service->wait_report(
      [](const std::string& r) { return r.find("heartbeat") != std::string::npos; }, 200ms);
  EXPECT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

  // A report arriving later wakes the waiter.
  const std::string heartbeat = R"({"kind":"heartbeat","payload":{"running":false}})";
  // The 100 ms pause lets wait_report() block first. If the report won the race all the same, the
  // result would be equal, because earlier reports count too.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    httplib::Client c("127.0.0.1", s.service->site_port());
    c.Post("/__report", heartbeat, "application/json");
  });
  auto got = s.service->wait_report(
      [](const std::string& r) { return r.find("heartbeat") != std::string::npos; }, 5s);
  later.wait();
  EXPECT_EQ(got, heartbeat);

  s.service->clear_reports();
  EXPECT_TRUE(s.service->reports().empty());
  // The same predicate matched before the clear, so an empty result shows that the stored reports
  // are really gone.
  EXPECT_FALSE(s.service->wait_report(is_version, 0ms));
}

// The response exactly as sent, for a GET over HTTP/1.0 (the server closes when done).
std::string raw_get(uint16_t port, const std::string& path) {
  // An empty string is returned when the socket, the connection or the write fails, so a caller's
  // search for a header then finds nothing.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Limits each read to 5 s; a timed-out read returns -1, which ends the loop below just as the
  // server's close does.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) response.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

TEST(FakeService, ServeFixedBytesWithOptionalDownloadName) {
  auto s = start_service();
  // The explicit length is needed because a plain C string would end at the embedded zero: 4 + 1 +
  // 5 + 1 = 11 bytes, the Content-Length expected of HEAD below.
  std::string binary("demo\0bytes\xff", 11);
  s.service->serve("/downloads/demo", binary, "application/octet-stream", "match 1.dem");
  s.service->serve("/downloads/named", "x", "text/plain", "Карта \"1\".txt");
  s.service->serve("/plain.json", "{}", "application/json");
  // A built-in page's path, to show that an added route wins over it.
  s.service->serve("/market", "override", "text/plain");
  auto cli = s.client();

  auto demo = cli.Get("/downloads/demo");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->status, 200);
  EXPECT_EQ(demo->body, binary);
  EXPECT_EQ(demo->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(demo->get_header_value("Content-Disposition"), "attachment; filename=\"match 1.dem\"");

  // httplib's client percent-decodes header values, so read this one off the wire.
  EXPECT_NE(raw_get(s.service->site_port(), "/downloads/named")
                .find("\r\nContent-Disposition: attachment; filename=\"__________ \\\"1\\\".txt\"; "
                      "filename*=UTF-8''%D0%9A%D0%B0%D1%80%D1%82%D0%B0%20%221%22.txt\r\n"),
            std::string::npos);

  auto plain = cli.Get("/plain.json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "{}");
  EXPECT_FALSE(plain->has_header("Content-Disposition"));

  // HEAD carries no body but must announce the length a GET would send.
  auto head = cli.Head("/downloads/demo");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "11");

  auto market = cli.Get("/market");
  ASSERT_TRUE(market);
  EXPECT_EQ(market->body, "override");

  // Serving again replaces the bytes.
  s.service->serve("/plain.json", "[]", "application/json");
  auto again = cli.Get("/plain.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "[]");
}

// Reads stdout of the child up to the first line feed, or gives up at the deadline.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    // Recomputed on every round, so that output trickling in cannot stretch the total wait beyond
    // the timeout.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    // End of file, as when the child exits early, returns whatever was read so far. Bytes that
    // arrive after the line feed in the same read stay in the result too.
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line;
}

// Waits for the child with a deadline; kills it when the deadline passes.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the call from blocking, so the deadline can be checked. The child is polled
    // before that check, so even a zero timeout notices one that has already exited. The raw
    // status is returned, to be taken apart with WIFEXITED and WEXITSTATUS.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows will end, and it
      // reaps the child.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TEST(FakeServiceProgram, ListensUntilTerminated) {
  const auto bin = (support_bin_dir() / "fake-service").string();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string site = std::to_string(free_loopback_port());
    const std::string api = std::to_string(free_loopback_port());
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 does not inherit the flag, so the child holds the pipe only as its stdout.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {bin, "--site-port", site, "--api-port", api};
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the write end, read_line() would never see end of file if the child
    // died before printing.
    close(out[1]);
    // posix_spawn returns the error number itself, so 0 is the only success.
    ASSERT_EQ(rc, 0) << bin;
    // A failed check below must not leave the program running: it holds ctest's stderr.
    struct KillOnFailure {
      pid_t pid;
      ~KillOnFailure() {
        // A pid of 0 means disarmed; kill(0, ...) would signal the test's own process group.
        if (pid > 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    } guard{pid};

    // Reading the line first also serves as the start signal: requests are sent only once the
    // program has said it is listening.
    std::string line = read_line(out[0], 10s);
    close(out[0]);
    EXPECT_EQ(line, "fake-service listening on http://127.0.0.1:" + site + "\n");

    for (const auto& port : {site, api}) {
      httplib::Client c("127.0.0.1", std::stoi(port));
      c.set_connection_timeout(10, 0);
      c.set_read_timeout(10, 0);
      auto res = c.Get("/");
      ASSERT_TRUE(res) << port;
      EXPECT_EQ(res->body, "MAVREN stand-in");
    }

    kill(pid, sig);
    auto status = wait_exit(pid, 10s);
    ASSERT_TRUE(status) << "fake-service did not stop";
    // The child has been reaped, so its pid may be given to another process; the guard must not
    // signal it.
    guard.pid = 0;
    // A normal exit shows that the program handled the signal; the default action would have ended
    // it by the signal instead.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    httplib::Client c("127.0.0.1", std::stoi(site));
    c.set_connection_timeout(2, 0);
    EXPECT_FALSE(c.Get("/"));
  }
}

TEST(FakeServiceProgram, RefusesBadArguments) {
  const auto bin = (support_bin_dir() / "fake-service").string();
  // In order: no arguments, a missing value, port 0, a port above 65535, trailing characters after
  // the number, an API port without a site port, and an unknown option.
  for (std::vector<std::string> extra : std::vector<std::vector<std::string>>{{},
                                                                              {"--site-port"},
                                                                              {"--site-port", "0"},
                                                                              {"--site-port", "70000"},
                                                                              {"--site-port", "12x"},
                                                                              {"--api-port", "8080"},
                                                                              {"--bogus"}}) {
    std::vector<std::string> args = {bin};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    // A program that accepted the arguments would keep listening, be killed at the deadline and
    // yield no status.
    auto status = wait_exit(pid, 10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    // Exit code 2 is specific to refused arguments: it differs from the 0 of a clean stop and from
    // the 127 that a failed exec can produce.
    EXPECT_EQ(WEXITSTATUS(*status), 2);
  }
}

TEST(FakeService, ScriptedAnswersWithTheirHeadersAndBodies) {
  auto started = start_service();
  ASSERT_TRUE(started.service);
  FakeService& service = *started.service;
  service.answer("POST", "/v2/users/launcher/game-token",
                 {.status = 409, .body = R"({"x":1})", .headers = {{"X-Extra", "yes"}}});
  auto cli = started.client();
  auto r = cli.Post("/v2/users/launcher/game-token", httplib::Headers{{"Cookie", "jwt_session=v"}}, "payload",
                    "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body, R"({"x":1})");
  EXPECT_EQ(r->get_header_value("X-Extra"), "yes");
  // The method matters: a GET of the same path is not scripted.
  auto get = cli.Get("/v2/users/launcher/game-token");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);
  auto hits = service.hits("/v2/users/launcher/game-token");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].headers.at("cookie"), "jwt_session=v");
  EXPECT_EQ(hits[0].body, "payload");

  // A drip takes its pauses; a delay holds the head back.
  service.answer("GET", "/drip", {.body = "abcd", .drip_piece = 1, .drip_gap = 100ms});
  service.answer("GET", "/late", {.body = "late", .delay = 300ms});
  for (const char* path : {"/drip", "/late"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = cli.Get(path);
    ASSERT_TRUE(a) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << path;
    EXPECT_EQ(a->status, 200);
  }
  // Announced longer than sent, or cut: the client never gets a whole answer.
  service.answer("GET", "/short", {.body = "abc", .announced_length = 10});
  service.answer("GET", "/cut", {.body = "abcdef", .drop_after = 2});
  EXPECT_FALSE(cli.Get("/short"));
  EXPECT_FALSE(cli.Get("/cut"));
}

TEST(FakeService, CodeExchangeAnswersCorsAndSetsCookies) {
  auto started = start_service(true);
  ASSERT_TRUE(started.service);
  FakeService& service = *started.service;
  httplib::Client api("127.0.0.1", service.api_port());
  // A browser adds Origin to cross-origin requests by itself; this client has to set it by hand to
  // be treated like the site's page.
  const httplib::Headers from_site = {{"Origin", service.site_url()}};
  auto preflight = api.Options("/v2/users/launcher/exchange", from_site);
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  // The exact origin is required: browsers reject a wildcard for requests with credentials.
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), service.site_url());
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Content-Type");

  // RFC 7636's example pair.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto body = [&](const std::string& code, const std::string& v) {
    // The values are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes.
    return R"({"code":")" + code + R"(","state":"s","code_verifier":")" + v + R"(","set_cookies":true})";
  };
  // No rule yet: refused.
  auto refused = api.Post("/v2/users/launcher/exchange", from_site, body("c", verifier), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));

  service.accept_exchange({.code = "c", .code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"});
  // The code is right but the verifier is one character too long, so its challenge differs: a
  // matching code alone is not enough. The refusal does not use up the rule, as the next request
  // succeeds under it.
  auto wrong =
      api.Post("/v2/users/launcher/exchange", from_site, body("c", verifier + "x"), "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  auto ok = api.Post("/v2/users/launcher/exchange", from_site, body("c", verifier), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), service.site_url());
  // Each cookie needs its own Set-Cookie header; index 0 below is the session cookie.
  EXPECT_EQ(ok->get_header_value_count("Set-Cookie"), 2u);
  EXPECT_EQ(ok->get_header_value("Set-Cookie", 0),
            "jwt_session=session-cookie-value; Path=/; HttpOnly; SameSite=Lax");
  // Another origin is not admitted.
  auto other =
      api.Options("/v2/users/launcher/exchange", httplib::Headers{{"Origin", "http://evil.example"}});
  ASSERT_TRUE(other);
  // The preflight is still answered, but without this header a browser keeps the page from making
  // the request.
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace testsupport
