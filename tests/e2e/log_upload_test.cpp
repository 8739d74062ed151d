// A player's session with the real launcher under Xvfb against the fake
// service, ending in "send the logs": the site's page signs in through the
// browser and a sign-in link, lands on /app with the API's cookies, presses
// Play, joins a match once the heartbeat tells the test game is confirmed
// (the server is handed to the game), and asks for the upload; the uploaded
// log bundle carries the session's lines but no sign-in code, state,
// verifier, cookie value, game token or launcher key.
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
constexpr const char* kMatch = "mt_logUpload-01";

// The first /app load starts the sign-in; the load after the exchange presses
// Play, joins the match when the game is confirmed, then sends the logs.
const std::string kPage = signed_in_page(R"js(
  var joined = false;
  api.listen("launcher-heartbeat", function (e) {
    if (!e.payload || e.payload.running !== true || joined) return;
    joined = true;
    call("joined", "join_match", {request: {matchId: "mt_logUpload-01"}}).then(function () {
      return call("sent", "send_launcher_logs");
    });
  }).then(function () {
    return call("launched", "launch_csgo", {request: {expectedSteamId: "76561198000000001"}});
  });
)js");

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
  // Play: the game files are current (an empty list); the game reports and
  // stays until told, and the game that takes the match server over ends at once.
  TestGameInstall install(user_.registry_file().parent_path());
  user_.set_env(kTestGameScriptVar,
                "exit-if-arg -hijack 5;report;wait-file " + (install.scratch() / "go").string() + ";exit 0");
  service_.serve_match_server(kMatch, "10.0.0.7:27015");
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
  ASSERT_TRUE(report("joined"));
  EXPECT_EQ((*report("joined"))["value"], Json(nullptr)) << report("joined")->dump();

  // The tokens were had for the API's fresh cookie, the match server for the
  // websocket cookie, and the logs went with the token.
  auto tokens = service_.hits(kTokenPath);
  ASSERT_EQ(tokens.size(), 3u);  // the launch's, the join's and the upload's
  for (auto& t : tokens) EXPECT_EQ(t.headers["cookie"], "jwt_session=session-cookie-value");
  auto lookups = service_.hits(FakeService::match_server_path(kMatch));
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].headers["authorization"], "Bearer websocket-cookie-value");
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
  EXPECT_NE(text.find(std::string(" INFO joining match ") + kMatch + "\n"), std::string::npos) << text;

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
