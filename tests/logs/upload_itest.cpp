// The log upload over real HTTP against the fake service on loopback, in the
// whole launcher on the headless backend: the command's answers for every
// kind of service answer, the exact request, the time-out, and the uploader's
// cycles on the manual clock (twelve attempts 60 s apart, refusals, requests
// that coalesce, and a storm of requests of which none is lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "identity/identity.h"
#include "logs/logs.h"
#include "logs/upload.h"
#include "session/session.h"
#include "support/fake_service.h"
#include "support/headless_launcher.h"
#include "support/launcher_process.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::free_loopback_port;
using testsupport::wait_until;
using Answer = FakeService::Answer;
using util::Json;

namespace {

constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kLogsPath = "/v2/launcher/logs";
const std::string kToken = R"({"token":"game-tok","expires_in":3600,"steam64":"76561198000000001"})";
const std::string kNotSent = logs::LOGS_NOT_SENT;

std::string read_log(const std::filesystem::path& dir) {
  std::ifstream in(dir / "launcher.log", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of the upload's own lines ("LEVEL message"), oldest first.
std::vector<std::string> upload_lines(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // "2024-01-02 03:04:05Z " before the level.
    if (line.size() < 21) continue;
    const std::string rest = line.substr(21);
    for (const char* mark : {"player sent their logs", "log upload", "logs could not be sent"})
      if (rest.find(mark) != std::string::npos) {
        out.push_back(rest);
        break;
      }
  }
  return out;
}

std::string json_reason(const FakeService::Hit& hit) {
  auto body = Json::parse(hit.body, nullptr, false);
  return body.is_object() && body.contains("reason") ? body["reason"].dump() : "(no reason)";
}

// An object text opened with `n` members before the caller's own.
std::string many_keys(size_t n) {
  std::string body = "{";
  for (size_t i = 0; i < n; ++i) body += "\"k" + std::to_string(i) + "\":0,";
  return body;
}

class LogUpload : public ::testing::Test {
 protected:
  LogUpload() : service_(free_loopback_port(), free_loopback_port()) {
    framework::set_clock(clock_);
    EXPECT_TRUE(service_.start());
    testsupport::LauncherOptions options = testsupport::options_for(service_);
    launcher_ = std::make_unique<testsupport::HeadlessLauncher>(options);
    config_ = testsupport::config_for(service_);
    service_.answer("POST", kTokenPath, {.body = kToken});
  }

  void TearDown() override {
    // No uploader may outlive the test: it would sleep on this test's clock.
    for (int i = 0; i < 14 && !await_idle(2s); ++i) clock_->advance(60s);
    EXPECT_FALSE(logs::LOG_UPLOAD_RUNNING.load());
    const std::string log = log_text();
    for (const char* secret : {"cookie-value", "game-tok", testsupport::kLauncherKey})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    launcher_->stop();
    framework::set_clock(framework::real_clock());
  }

  void sign_in(std::string cookie = "cookie-value") {
    launcher_->be().set_cookie(framework::Cookie{"jwt_session", std::move(cookie), "127.0.0.1", "/"});
  }
  std::string log_text() const { return read_log(launcher_->log_dir()); }
  std::vector<FakeService::Hit> uploads() const { return service_.hits(kLogsPath); }
  size_t token_requests() const { return service_.hits(kTokenPath).size(); }

  framework::headless::CallResult send() {
    return launcher_->be().invoke("main", "send_launcher_logs", Json::object());
  }
  void request(std::string reason = "crash") {
    logs::request_log_upload(launcher_->app(), config_, std::move(reason));
  }
  // The uploader sleeps its 60 s pause on the blocking pool.
  bool await_pause() {
    return wait_until(20s, [&] { return clock_->sleepers_due_in(60s, "mv-blocking") == 1; });
  }
  bool await_idle(std::chrono::milliseconds timeout = 20s) {
    return wait_until(timeout, [] { return !logs::LOG_UPLOAD_RUNNING.load(); });
  }

  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  FakeService service_;
  std::unique_ptr<testsupport::HeadlessLauncher> launcher_;
  mavren::ServiceConfig config_;
};

struct AnswerCase {
  const char* name;
  Answer answer;
  bool ok;
  std::string page;          // the page's answer, compact JSON
  const char* warning = "";  // the WARN line's message, if any
};

std::string deep(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(LogUpload, TheCommandAnswersEachKindOfAnswer) {
  const std::string not_sent = Json(kNotSent).dump();
  const std::vector<AnswerCase> cases = {
      {"null id", {.body = R"({"id":null})"}, true, R"({"id":null})"},
      {"array form", {.body = "[5]"}, true, R"({"id":5})"},
      {"string id among other keys",
       {.body = R"({"stored":true,"id":"u-1","n":2})"},
       true,
       R"({"id":"u-1"})"},
      {"object id kept as it came",
       {.body = R"( {"id":{"b":[1,2.5],"a":"x"}} )"},
       true,
       R"({"id":{"b":[1,2.5],"a":"x"}})"},
      {"201", {.status = 201, .body = R"({"id":7})"}, true, R"({"id":7})"},
      {"299", {.status = 299, .body = R"(["x"])"}, true, R"({"id":"x"})"},
      {"empty array", {.body = "[]"}, false, not_sent},
      {"array of two", {.body = "[1,2]"}, false, not_sent},
      {"empty object", {.body = "{}"}, false, not_sent},
      {"id twice", {.body = R"({"id":1,"id":2})"}, false, not_sent},
      {"trailing text", {.body = R"({"id":1} x)"}, false, not_sent},
      {"two values", {.body = R"({"id":1}{"id":2})"}, false, not_sent},
      {"empty body", {.body = ""}, false, not_sent},
      {"204", {.status = 204}, false, not_sent},
      {"HTML", {.body = "<p>ok</p>", .content_type = "text/html"}, false, not_sent},
      {"nested past the bound", {.body = "{\"id\":" + deep(200) + "}"}, false, not_sent},
      {"cut mid-body", {.body = R"({"id":"abcdef"})", .drop_after = 6}, false, not_sent},
      {"over 16 MiB", {.body = R"({"id":")" + std::string(17 << 20, 'x') + "\"}"}, false, not_sent},
      // The bound of every service answer, not the client's 16 MiB.
      {"over 64 KiB", {.body = R"({"id":")" + std::string(64 << 10, 'x') + "\"}"}, false, not_sent},
      {"many keys within 64 KiB", {.body = many_keys(5'000) + R"("id":"m"})"}, true, R"({"id":"m"})"},
      {"401", {.status = 401, .body = R"({"id":1})"}, false, Json(session::SIGN_IN_AGAIN).dump()},
      {"403 without a code", {.status = 403}, false, Json(session::GAME_BANNED).dump()},
      {"403 with another code",
       {.status = 403, .body = R"({"code":"suspended"})"},
       false,
       Json(session::GAME_BANNED).dump()},
      {"403 whose body never ends",
       {.status = 403, .body = std::string(100, 'x'), .drip_piece = 1, .drip_gap = 1s},
       false,
       Json(session::GAME_BANNED).dump()},
      {"500",
       {.status = 500, .body = R"({"id":1})"},
       false,
       not_sent,
       "log upload answered 500 Internal Server Error"},
      {"503", {.status = 503}, false, not_sent, "log upload answered 503 Service Unavailable"},
      {"404", {.status = 404}, false, not_sent, "log upload answered 404 Not Found"},
      {"599", {.status = 599}, false, not_sent, "log upload answered 599 <unknown status code>"},
      {"302 to an answer that would do",
       {.status = 302, .headers = {{"Location", "/stored"}}},
       false,
       not_sent,
       "log upload answered 302 Found"},
  };
  service_.answer("POST", "/stored", {.body = R"({"id":1})"});
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer("POST", kLogsPath, c.answer);
    const size_t before = upload_lines(log_text()).size();
    const size_t sent = uploads().size();
    auto r = send();
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(util::to_compact_json(r.value), c.page);
    EXPECT_EQ(uploads().size(), sent + 1);
    auto lines = upload_lines(log_text());
    std::vector<std::string> want = {"INFO player sent their logs"};
    if (*c.warning) want.push_back(std::string("WARN ") + c.warning);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), want);
  }
  // No redirect was followed, and no attempt was repeated.
  EXPECT_TRUE(service_.hits("/stored").empty());
  EXPECT_EQ(token_requests(), cases.size());
}

TEST_F(LogUpload, TheRequestCarriesTheHeadersAndTheCompactBody) {
  sign_in();
  service_.answer("POST", kLogsPath, {.body = R"({"id":"u-1"})"});
  logs::warn("a warning kept in memory");
  ASSERT_TRUE(send().ok);
  auto hits = uploads();
  ASSERT_EQ(hits.size(), 1u);
  const auto& hit = hits[0];
  EXPECT_EQ(hit.method, "POST");
  EXPECT_EQ(hit.query, "");
  const std::map<std::string, std::string>& h = hit.headers;
  EXPECT_EQ(h.at("x-mavren-launcher-key"), testsupport::kLauncherKey);
  EXPECT_EQ(h.at("x-mavren-launcher-version"), std::string(mavren::LAUNCHER_VERSION));
  EXPECT_EQ(h.at("authorization"), "Bearer game-tok");
  EXPECT_EQ(h.at("content-type"), "application/json");
  EXPECT_EQ(h.count("cookie"), 0u);
  // Exactly the three keys in order, compact, the text being this run's bundle.
  auto body = Json::parse(hit.body);
  ASSERT_TRUE(body.is_object());
  ASSERT_TRUE(body["text"].is_string());
  const std::string text = body["text"];
  EXPECT_EQ(hit.body,
            logs::write_log_upload_request({std::string(mavren::LAUNCHER_VERSION), "manual", text}));
  EXPECT_NE(text.find(" INFO player sent their logs\n"), std::string::npos) << text;
  const size_t kept = text.find(std::string(logs::WARNINGS_HEADER));
  ASSERT_NE(kept, std::string::npos) << text;
  EXPECT_NE(text.find(" WARN a warning kept in memory\n", kept), std::string::npos) << text;
  // The token request came first, with the cookie.
  auto tokens = service_.hits(kTokenPath);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].headers.at("cookie"), "jwt_session=cookie-value");
  EXPECT_LE(tokens[0].at, hit.at);
}

TEST_F(LogUpload, ATokenThatCannotBeHadEndsTheCommandWithItsSentence) {
  service_.answer("POST", kLogsPath, {.body = R"({"id":1})"});
  // No session cookie at all.
  auto r = send();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json(session::SIGN_IN_AGAIN));
  sign_in();
  service_.answer("POST", kTokenPath, {.status = 403, .body = R"({"code":"game_banned"})"});
  r = send();
  EXPECT_EQ(r.value, Json(session::GAME_BANNED));
  service_.answer("POST", kTokenPath, {.status = 500});
  r = send();
  EXPECT_EQ(r.value, Json(session::UNREACHABLE));
  // A token the HTTP client refuses to put in a header never leaves.
  service_.answer("POST", kTokenPath,
                  {.body = R"({"token":"t\r\nX-Injected: 1","expires_in":1,"steam64":"7"})"});
  r = send();
  EXPECT_EQ(r.value, Json(kNotSent));
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(upload_lines(log_text()), std::vector<std::string>(4, "INFO player sent their logs"));
}

TEST_F(LogUpload, NoServiceListening) {
  service_.stop();
  auto r = logs::upload_logs(config_, "game-tok", "manual");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNotSent);
  EXPECT_TRUE(upload_lines(log_text()).empty()) << log_text();
}

// The time-out (30 s in the launcher) covers the whole exchange, the body
// included: headers in time, the body still dripping when it ends.
TEST_F(LogUpload, AnAnswerStillArrivingAfterTheTimeOutCountsAsNone) {
  static_assert(logs::LOG_UPLOAD_TIMEOUT == 30s);
  service_.answer("POST", kLogsPath, {.body = R"({"id":1})", .drip_piece = 1, .drip_gap = 1s});
  const auto started = std::chrono::steady_clock::now();
  auto r = logs::upload_logs(config_, "game-tok", "crash", 3s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kNotSent);
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);  // the whole body would take 8 s
  EXPECT_TRUE(upload_lines(log_text()).empty()) << log_text();
}

// ---- the uploader -------------------------------------------------------------

TEST_F(LogUpload, FiveHundredEveryTimeGivesTwelveAttemptsSixtySecondsApart) {
  sign_in();
  service_.answer("POST", kLogsPath, {.status = 500});
  request();
  for (size_t attempt = 1; attempt <= logs::LOG_UPLOAD_ATTEMPTS; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(await_pause());
    EXPECT_EQ(uploads().size(), attempt);
    EXPECT_TRUE(logs::LOG_UPLOAD_RUNNING.load());
    clock_->advance(59s);
    EXPECT_EQ(uploads().size(), attempt);
    clock_->advance(1s);
    // Woken, the task either sends its next attempt or, after the twelfth pause, ends.
    if (attempt < logs::LOG_UPLOAD_ATTEMPTS) {
      EXPECT_TRUE(wait_until(20s, [&] { return uploads().size() == attempt + 1; }));
    }
  }
  ASSERT_TRUE(await_idle());
  EXPECT_FALSE(logs::LOG_UPLOAD_PENDING.load());
  EXPECT_EQ(uploads().size(), 12u);
  EXPECT_EQ(token_requests(), 1u);

  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    want.push_back("WARN log upload answered 500 Internal Server Error");
    want.push_back("WARN The logs could not be sent. Try again later.");
  }
  EXPECT_EQ(upload_lines(log_text()), want);
  // Each attempt builds its bundle anew: the second carries the first one's lines.
  auto hits = uploads();
  for (const auto& hit : hits) EXPECT_EQ(json_reason(hit), "\"crash\"");
  const std::string second = Json::parse(hits[1].body)["text"];
  EXPECT_NE(second.find("WARN The logs could not be sent. Try again later."), std::string::npos);
  const std::string first = Json::parse(hits[0].body)["text"];
  EXPECT_EQ(first.find("The logs could not be sent"), std::string::npos);
  // Spaced by the pause alone: the requests went out without waiting otherwise.
  EXPECT_EQ(clock_->sleepers_due_in(60s, "mv-blocking"), 0u);
}

TEST_F(LogUpload, ARefusalEndsTheCycleAtOnce) {
  sign_in();
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    const size_t sent = uploads().size();
    service_.answer("POST", kLogsPath, {.status = status});
    request();
    ASSERT_TRUE(await_idle());
    EXPECT_EQ(uploads().size(), sent + 1);
    EXPECT_EQ(clock_->sleepers_due_in(60s, "mv-blocking"), 0u);
  }
  EXPECT_TRUE(upload_lines(log_text()).empty());
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(LogUpload, RequestsDuringACycleLeadToExactlyOneMoreCycle) {
  sign_in();
  service_.answer("POST", kLogsPath, {.status = 500});
  request("crash");
  ASSERT_TRUE(await_pause());
  // Three more while the first cycle pauses: no task of their own, their reason unused.
  for (int i = 0; i < 3; ++i) request("later");
  EXPECT_TRUE(logs::LOG_UPLOAD_PENDING.load());
  EXPECT_EQ(token_requests(), 1u);
  service_.answer("POST", kTokenPath,
                  {.body = R"({"token":"game-tok-2","expires_in":3600,"steam64":"76561198000000001"})"});
  service_.answer("POST", kLogsPath, {.body = R"({"id":1})"});
  clock_->advance(60s);
  ASSERT_TRUE(await_idle());
  EXPECT_FALSE(logs::LOG_UPLOAD_PENDING.load());
  EXPECT_EQ(token_requests(), 2u);
  auto hits = uploads();
  ASSERT_EQ(hits.size(), 3u);
  for (const auto& hit : hits) EXPECT_EQ(json_reason(hit), "\"crash\"");
  // The first cycle's attempts share its token; the next cycle has a fresh one.
  EXPECT_EQ(hits[0].headers.at("authorization"), "Bearer game-tok");
  EXPECT_EQ(hits[1].headers.at("authorization"), "Bearer game-tok");
  EXPECT_EQ(hits[2].headers.at("authorization"), "Bearer game-tok-2");
  // A request after the task ended starts a new one, with its own reason.
  request("manual-ish");
  ASSERT_TRUE(wait_until(20s, [&] { return uploads().size() == 4; }));
  ASSERT_TRUE(await_idle());
  EXPECT_EQ(json_reason(uploads()[3]), "\"manual-ish\"");
}

TEST_F(LogUpload, WithoutATokenTheCycleEndsSilently) {
  service_.answer("POST", kLogsPath, {.body = R"({"id":1})"});
  request();
  ASSERT_TRUE(await_idle());
  sign_in();
  service_.answer("POST", kTokenPath, {.status = 500});
  request();
  ASSERT_TRUE(await_idle());
  EXPECT_FALSE(logs::LOG_UPLOAD_PENDING.load());
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(upload_lines(log_text()).empty());
}

// Requests from many threads while cycles begin and end all the time: each
// one is taken by a cycle that starts after it, and none is left pending.
TEST_F(LogUpload, NoRequestIsLostAtTheExitStep) {
  sign_in();
  // The token is refused: a cycle is one quick request.
  service_.answer("POST", kTokenPath, {.status = 401});
  // Each thread's last request, timed before it was made.
  std::vector<std::chrono::steady_clock::time_point> last(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        last[t] = std::chrono::steady_clock::now();
        request();
        std::this_thread::sleep_for(std::chrono::microseconds(200 * ((i + t) % 7)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(await_idle());
  EXPECT_FALSE(logs::LOG_UPLOAD_PENDING.load());
  auto tokens = service_.hits(kTokenPath);
  ASSERT_FALSE(tokens.empty());
  EXPECT_LE(tokens.size(), 600u);
  EXPECT_GT(tokens.back().at, *std::max_element(last.begin(), last.end()));
}

// Logging off: the bundle is empty and the request still goes.
TEST(LogUploadWithoutLog, TheTextIsEmpty) {
  FakeService service(free_loopback_port(), free_loopback_port());
  ASSERT_TRUE(service.start());
  logs::reset_for_tests(std::nullopt);
  mavren::ServiceConfig config;
  config.api_url = service.api_url();
  service.answer("POST", kLogsPath, {.body = R"({"id":[true]})"});
  auto r = logs::upload_logs(config, "tok", "crash");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(logs::write_uploaded(*r), R"({"id":[true]})");
  auto hits = service.hits(kLogsPath);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body,
            R"({"version":")" + std::string(mavren::LAUNCHER_VERSION) + R"(","reason":"crash","text":""})");
}

}  // namespace
