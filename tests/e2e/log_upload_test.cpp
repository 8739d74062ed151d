// A player's session with the real launcher under Xvfb against the fake
// service, ending in "send the logs": the site's page signs in through the
// browser and a sign-in link, lands on /app with the API's cookies, presses
// Play (the test game starts and ends) and asks for the upload; the uploaded
// log bundle carries the session's lines but no sign-in code, state,
// verifier, cookie value, game token or launcher key.
// FIXME: a match join belongs in this session once join_match is built; the
// websocket cookie it reads is already on the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/browser_sign_in.h"
#include "support/fake_service.h"
#include "support/game_install.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/test_game.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using namespace testsupport;
using util::Json;

namespace {

// Before any thread exists: the fixed ports are then this process's own.
const bool kOwnLoopback = isolate_network_namespace();

constexpr const char* kExchangePath = "/v2/users/launcher/exchange";
constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kLogsPath = "/v2/launcher/logs";
constexpr const char* kGameToken = "e2e-game-token-5c1d";

// The first /app load starts the sign-in; the load after the exchange presses
// Play, then sends the logs.
constexpr const char* kPage = R"html(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body><script>
(function () {
  "use strict";
  function report(obj) { navigator.sendBeacon("/__report", JSON.stringify(obj)); }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  var api = window.__MAVREN__;
  if (!sessionStorage.getItem("started")) {
    sessionStorage.setItem("started", "1");
    api.invoke("start_launcher_login").then(
      function (v) { report({kind: "started", value: v}); },
      function (e) { report({kind: "started", error: text(e)}); });
    return;
  }
  api.invoke("launch_csgo", {request: {expectedSteamId: "76561198000000001"}}).then(
    function (v) { report({kind: "launched", value: v}); },
    function (e) { report({kind: "launched", error: text(e)}); }).then(function () {
    return api.invoke("send_launcher_logs").then(
      function (v) { report({kind: "sent", value: v}); },
      function (e) { report({kind: "sent", error: text(e)}); });
  });
})();
</script></body></html>)html";

class LogUploadE2E : public ::testing::Test {
 protected:
  LogUploadE2E() : service_(configured_site_port(), configured_api_port()) {}

  void SetUp() override {
    ASSERT_TRUE(kOwnLoopback) << "the test needs a network namespace of its own";
    ASSERT_TRUE(service_.start());
  }

  std::optional<Json> report(const std::string& kind) {
    for (const auto& text : service_.reports()) {
      auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) return j;
    }
    return std::nullopt;
  }

  FakeService service_;
  LauncherUser user_;
};

TEST_F(LogUploadE2E, TheUploadedBundleOfASignedInSessionHoldsNoSecret) {
  service_.answer("GET", "/app", {.body = kPage, .content_type = "text/html; charset=utf-8"});
  service_.answer("POST", kTokenPath,
                  {.body = std::string(R"({"token":")") + kGameToken +
                           R"(","expires_in":3600,"steam64":"76561198000000001"})"});
  service_.answer("POST", kLogsPath, {.body = R"({"id":"upload-1","stored":true})"});
  // Play: the game files are current (an empty list) and the game ends at once.
  TestGameInstall install(user_.registry_file().parent_path());
  user_.set_env(kTestGameScriptVar, "exit 0");
  service_.answer("GET", "/v2/launcher/access", {.body = "{}"});
  service_.answer("GET", "/v2/workshop/mine", {.body = R"({"items":[]})"});
  service_.answer("GET", "/v2/launcher/gc/manifest", {.body = R"({"version":"1","files":[]})"});
  LauncherProcess launcher(user_);
  ASSERT_TRUE(wait_until(30s, [&] { return report("started").has_value(); }))
      << log_dump(user_) << launcher.output();
  EXPECT_EQ((*report("started"))["value"], Json({{"opened", true}}));

  auto signed_in = sign_in_through_browser(service_, user_, 'k');
  ASSERT_TRUE(signed_in);
  const std::string state = signed_in->state, challenge = signed_in->challenge, code = signed_in->code;
  ASSERT_TRUE(wait_until(40s, [&] { return report("sent").has_value(); })) << log_dump(user_);
  EXPECT_EQ((*report("sent"))["value"], Json({{"id", "upload-1"}})) << report("sent")->dump();
  ASSERT_TRUE(report("launched"));
  EXPECT_TRUE((*report("launched"))["value"].is_object()) << report("launched")->dump();

  // The tokens were had for the API's fresh cookie, and the logs went with one.
  auto tokens = service_.hits(kTokenPath);
  ASSERT_EQ(tokens.size(), 2u);  // the launch's and the upload's
  for (auto& t : tokens) EXPECT_EQ(t.headers["cookie"], "jwt_session=session-cookie-value");
  auto uploads = service_.hits(kLogsPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].headers["authorization"], std::string("Bearer ") + kGameToken);
  auto body = Json::parse(uploads[0].body);
  EXPECT_EQ(body["reason"], "manual");
  const std::string text = body["text"];
  EXPECT_NE(text.find(started_message()), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO player sent their logs\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO launch requested\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO game started as process "), std::string::npos) << text;

  std::vector<std::string> secrets = {
      state, challenge, code, "session-cookie-value", "websocket-cookie-value", kGameToken, kLauncherKey};
  for (const auto& hit : service_.hits(kExchangePath)) {
    if (hit.method != "POST") continue;
    const std::string verifier = Json::parse(hit.body)["code_verifier"];
    EXPECT_EQ(s256_challenge(verifier), challenge);
    secrets.push_back(verifier);
  }
  EXPECT_EQ(secrets.size(), 8u) << "the exchange was not posted once";
  for (const auto& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log_dump(user_).find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(launcher.running()) << log_dump(user_);
}

}  // namespace
