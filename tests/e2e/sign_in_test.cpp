// Browser sign-in with the real launcher under Xvfb: the site's page starts
// the sign-in, the recorded browser gets the login page, sign-in links come
// back through second starts, and the main web view itself redeems the code
// at the loopback API, which sets the session cookies; the page lands on
// /app, or on /login when the code is refused. Refused links give their
// events, and the log keeps none of the secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"
#include "util/url.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using namespace testsupport;
using util::Json;

namespace {

// Before any thread exists: the fixed ports are then this process's own.
const bool kOwnLoopback = isolate_network_namespace();

constexpr const char* kExchangePath = "/v2/users/launcher/exchange";

// Reports go out as beacons, which survive the page leaving, each numbered
// (the number lives in the tab's session storage) so arrival order does not
// matter. On /app the page starts one sign-in per tab; on /login every load
// starts one, as a player whose code was refused would.
constexpr const char* kPage = R"html(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body><script>
(function () {
  "use strict";
  function report(obj) {
    var seq = Number(sessionStorage.getItem("seq") || "0") + 1;
    sessionStorage.setItem("seq", String(seq));
    obj.seq = seq;
    navigator.sendBeacon("/__report", JSON.stringify(obj));
  }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  var api = window.__MAVREN__;
  report({kind: "loaded", href: location.href});
  api.listen("launcher-auth-status", function (e) { report({kind: "auth", payload: e.payload}); }).then(function () {
    report({kind: "listening", href: location.href});
    var start = location.pathname === "/login" || !sessionStorage.getItem("started");
    if (!start) return;
    sessionStorage.setItem("started", "1");
    return api.invoke("start_launcher_login").then(
      function (v) { report({kind: "started", value: v}); },
      function (e) { report({kind: "started", error: text(e)}); });
  }, function (e) { report({kind: "listening", error: text(e)}); });
})();
</script></body></html>)html";

std::string s256(const std::string& verifier) {
  auto d = util::sha256_bytes(verifier);
  return util::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

class SignInE2E : public ::testing::Test {
 protected:
  SignInE2E() : service_(configured_site_port(), configured_api_port()) {}

  void SetUp() override {
    ASSERT_TRUE(kOwnLoopback) << "the test needs a network namespace of its own";
    ASSERT_TRUE(service_.start());
  }

  // Reports of a kind, in the order the page made them.
  std::vector<Json> reports(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& text : service_.reports()) {
      auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["seq"] < b["seq"]; });
    return out;
  }
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& r : reports("auth")) out.push_back(r["payload"]);
    return out;
  }
  bool wait_reports(const std::string& kind, size_t count, milliseconds timeout = 30s) {
    return wait_until(timeout, [&] { return reports(kind).size() >= count; });
  }
  // The state of the n-th login page the browser was given.
  std::string login_state(size_t n) {
    if (!wait_until(20s, [&] { return user_.opened().size() > n; })) return {};
    auto argv = user_.opened()[n];
    EXPECT_EQ(argv.size(), 2u);
    if (argv.size() != 2) return {};
    auto url = util::parse_url(argv[1]);
    EXPECT_TRUE(url) << argv[1];
    if (!url) return {};
    EXPECT_EQ(url->origin() + url->pathname(), service_.site_url() + "/login");
    auto query = util::parse_form_urlencoded(url->query.value_or(""));
    EXPECT_EQ(query.size(), 2u) << argv[1];
    if (query.size() != 2) return {};
    EXPECT_EQ(query[0].first, "launcher_state");
    EXPECT_EQ(query[1].first, "code_challenge");
    EXPECT_EQ(query[0].second.size(), 43u);
    challenges_.push_back(query[1].second);
    return query[0].second;
  }
  // A second start that hands the link over, then `count` more statuses.
  void deliver(const std::string& link, size_t count = 1) {
    size_t before = statuses().size();
    LauncherProcess second(user_, {link});
    auto ended = second.wait_exit(15s);
    ASSERT_TRUE(ended) << "the second start did not end";
    EXPECT_EQ(*ended, ExitStatus{0}) << describe(*ended);
    ASSERT_TRUE(wait_until(15s, [&] { return statuses().size() >= before + count; }))
        << "statuses so far: " << Json(statuses()).dump() << "\n"
        << log_dump(user_);
  }

  FakeService service_;
  LauncherUser user_;
  std::vector<std::string> challenges_;
};

Json error_event(const char* sentence) {
  return {{"status", "error"}, {"message", sentence}};
}
const Json kWaiting = {{"status", "waiting"}, {"message", nullptr}};
const Json kExchanging = {{"status", "exchanging"}, {"message", nullptr}};
const Json kComplete = {{"status", "complete"}, {"message", nullptr}};

TEST_F(SignInE2E, TheMainWebViewRedeemsTheCodeAndGetsFreshCookies) {
  // The first /app answer leaves stale session cookies, which the exchange must not carry.
  service_.answer("GET", "/app",
                  {.body = kPage,
                   .content_type = "text/html; charset=utf-8",
                   .headers = {{"Set-Cookie", "jwt_session=stale-session; Path=/"},
                               {"Set-Cookie", "jwt_websocket_session=stale-websocket; Path=/"}}});
  service_.serve("/login", kPage, "text/html; charset=utf-8");
  LauncherProcess launcher(user_);
  ASSERT_TRUE(wait_reports("started", 1)) << log_dump(user_) << launcher.output();
  service_.answer("GET", "/app", {.body = kPage, .content_type = "text/html; charset=utf-8"});
  EXPECT_EQ(reports("started")[0]["value"], Json({{"opened", true}}));
  const std::string first = login_state(0);
  ASSERT_EQ(first.size(), 43u);

  // Refused links, the sign-in staying pending through all of them.
  const std::string c42(42, 'c'), c43(43, 'c'), c128(128, 'k'), c129(129, 'c'), s42(42, 's'), s129(129, 's');
  const std::vector<std::pair<std::string, const char*>> refused = {
      {"code=" + c42 + "&state=" + first, "The authorization callback is invalid"},
      {"code=" + c129 + "&state=" + first, "The authorization callback is invalid"},
      {"code=" + c43 + "&state=" + s42, "The authorization callback is invalid"},
      {"code=" + c43 + "&state=" + s129, "The authorization callback is invalid"},
      {"code=" + c43 + "&state=" + first + "&extra=1", "The authorization callback contains unexpected data"},
      {"code=" + c43 + "&code=" + c43 + "&state=" + first,
       "The authorization callback contains unexpected data"},
      {"state=" + first, "The authorization callback has no code"},
      {"code=" + c43, "The authorization callback has no state"},
  };
  for (const auto& [query, sentence] : refused) {
    SCOPED_TRACE(query);
    deliver("mavren://auth/callback?" + query);
    EXPECT_EQ(statuses().back(), error_event(sentence));
  }
  deliver("mavren://auth/callback/?code=" + c43 + "&state=" + first);
  EXPECT_EQ(statuses().back(), error_event("The authorization callback is invalid"));

  // A 128-byte code the service refuses: the page lands on /login, which starts again.
  // Each exchange answers late, so the events reach the page before it moves on.
  service_.accept_exchange({.code = "not-this-one", .code_challenge = challenges_.at(0), .delay = 300ms});
  deliver("mavren://auth/callback?state=" + first + "&code=" + c128, 2);
  ASSERT_TRUE(wait_reports("started", 2)) << log_dump(user_);
  EXPECT_EQ(reports("started")[1]["value"], Json({{"opened", true}}));
  const std::string second = login_state(1);
  ASSERT_EQ(second.size(), 43u);
  ASSERT_NE(second, first);

  // The 43-byte code the service takes.
  service_.accept_exchange({.code = c43, .code_challenge = challenges_.at(1), .delay = 300ms});
  deliver("mavren://auth/callback?code=" + c43 + "&state=" + second, 2);
  ASSERT_TRUE(wait_until(20s, [&] {
    auto loaded = reports("loaded");
    return loaded.size() >= 3 && loaded.back()["href"] == service_.site_url() + "/app";
  })) << Json(reports("loaded")).dump();
  auto loaded = reports("loaded");
  ASSERT_EQ(loaded.size(), 3u) << Json(loaded).dump();
  EXPECT_EQ(loaded[0]["href"], service_.site_url() + "/app");
  EXPECT_EQ(loaded[1]["href"], service_.site_url() + "/login");
  EXPECT_EQ(loaded[2]["href"], service_.site_url() + "/app");

  // The exchanges: the page's own posts, after a CORS preflight, with the values in order.
  auto exchanges = service_.hits(kExchangePath);
  std::vector<FakeService::Hit> posts;
  for (const auto& h : exchanges)
    if (h.method == "POST") posts.push_back(h);
  EXPECT_GE(exchanges.size(), posts.size() + 1) << "no preflight";
  ASSERT_EQ(posts.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> sent = {{c128, first}, {c43, second}};
  for (size_t i = 0; i < posts.size(); ++i) {
    SCOPED_TRACE(i);
    auto body = Json::parse(posts[i].body);
    ASSERT_EQ(body.size(), 4u) << posts[i].body;
    auto it = body.begin();
    EXPECT_EQ(it.key(), "code");
    EXPECT_EQ(*it++, sent[i].first);
    EXPECT_EQ(it.key(), "state");
    EXPECT_EQ(*it++, sent[i].second);
    EXPECT_EQ(it.key(), "code_verifier");
    EXPECT_EQ(s256(*it++), challenges_[i]);
    EXPECT_EQ(it.key(), "set_cookies");
    EXPECT_EQ(*it, true);
    EXPECT_EQ(posts[i].headers.at("origin"), service_.site_url());
    EXPECT_EQ(posts[i].headers.count("x-mavren-launcher-key"), 0u);
    // The stale cookies went before the script ran.
    auto cookie = posts[i].headers.find("cookie");
    if (cookie != posts[i].headers.end()) {
      EXPECT_EQ(cookie->second.find("stale"), std::string::npos) << cookie->second;
    }
  }
  // The page that landed carries the API's fresh cookies.
  auto app_hits = service_.hits("/app");
  ASSERT_FALSE(app_hits.empty());
  const std::string cookies = app_hits.back().headers["cookie"];
  EXPECT_NE(cookies.find("jwt_session=session-cookie-value"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("jwt_websocket_session=websocket-cookie-value"), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("stale"), std::string::npos) << cookies;

  // A replay, once the landed page listens.
  ASSERT_TRUE(wait_reports("listening", 3));
  deliver("mavren://auth/callback?code=" + c43 + "&state=" + second);

  std::vector<Json> want = {kWaiting};
  for (const auto& [query, sentence] : refused) want.push_back(error_event(sentence));
  want.push_back(error_event("The authorization callback is invalid"));
  want.insert(want.end(), {kExchanging, kComplete, kWaiting, kExchanging, kComplete,
                           error_event("No launcher sign-in is waiting for this callback")});
  EXPECT_EQ(statuses(), want);
  EXPECT_TRUE(launcher.running()) << log_dump(user_);

  // The start-up clearing left its marker.
  EXPECT_EQ(read_whole_file(user_.roaming_dir() / "legacy-cookies-cleared"), "1");

  // Nothing secret reached the log.
  const std::string log = log_dump(user_);
  std::vector<std::string> secrets = {
      first,           second,      c43, c128, "session-cookie-value", "websocket-cookie-value",
      "stale-session", kLauncherKey};
  for (const auto& c : challenges_) secrets.push_back(c);
  for (const auto& p : posts) secrets.push_back(Json::parse(p.body)["code_verifier"]);
  for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
