// A match join with the real launcher under Xvfb against the fake service and
// the test game: the site's page signs in, calls join_match, and the launcher
// starts the game connected to the match server; the page learns of the
// game's first report from "launcher-heartbeat" and joins again, which hands
// the server to the confirmed game as a second process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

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
namespace fs = std::filesystem;

namespace {

// Before any thread exists: the fixed ports are then this process's own.
const bool kOwnLoopback = isolate_network_namespace();

constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kGameToken = "e2e-join-token-8a2f";
constexpr const char* kMatch = "mt_e2eJoin-0001";
constexpr const char* kServer = "10.0.0.7:27015";

// The first /app load starts the sign-in; the load after the exchange joins
// the match, and joins again once the heartbeat says the game is confirmed.
const std::string kPage = signed_in_page(R"js(
  var joinedAgain = false;
  api.listen("launcher-heartbeat", function (e) {
    report({kind: "heartbeat", payload: e.payload});
    if (e.payload && e.payload.running === true && !joinedAgain) {
      joinedAgain = true;
      call("joined-again", "join_match", {request: {matchId: "mt_e2eJoin-0001"}});
    }
  }).then(function () { return call("joined", "join_match", {request: {matchId: "mt_e2eJoin-0001"}}); });
)js");

class JoinMatchE2E : public ::testing::Test {
 protected:
  JoinMatchE2E() : service_(configured_site_port(), configured_api_port()) {}

  void SetUp() override {
    ASSERT_TRUE(kOwnLoopback) << "the test needs a network namespace of its own";
    ASSERT_TRUE(service_.start());
    user_.set_env(kTestGameRecordVar, (install_.scratch() / "record-%p.json").string());
    user_.set_env(kTestGameScriptVar, "exit-if-arg -hijack 5;report;wait-file " +
                                          (install_.scratch() / "go").string() + ";exit 0");
  }

  std::optional<Json> report(const std::string& kind) {
    for (const auto& text : service_.reports()) {
      auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) return j;
    }
    return std::nullopt;
  }
  std::vector<GameRecord> records() const { return read_game_records(install_.scratch()); }

  FakeService service_;
  LauncherUser user_;
  TestGameInstall install_{user_.registry_file().parent_path()};
};

TEST_F(JoinMatchE2E, ThePageJoinsAndHandsTheServerToTheConfirmedGame) {
  service_.answer("GET", "/app", {.body = kPage, .content_type = "text/html; charset=utf-8"});
  service_.answer("POST", kTokenPath,
                  {.body = std::string(R"({"token":")") + kGameToken + R"(","expires_in":3600,"steam64":")" +
                           kTestSteamId + "\"}"});
  service_.serve_match_server(kMatch, kServer);
  LauncherProcess launcher(user_);
  ASSERT_TRUE(wait_until(30s, [&] { return report("started").has_value(); }))
      << log_dump(user_) << launcher.output();

  auto signed_in = sign_in_through_browser(service_, user_, 'j');
  ASSERT_TRUE(signed_in);
  const std::string code = signed_in->code;

  // The first join starts the game, connected to the match server.
  ASSERT_TRUE(wait_until(60s, [&] { return report("joined").has_value(); })) << log_dump(user_);
  const Json joined = (*report("joined"))["value"];
  ASSERT_TRUE(joined.is_object()) << report("joined")->dump() << log_dump(user_);
  EXPECT_EQ(joined["started"], false);
  const auto pid = joined["processId"].get<uint32_t>();

  // The page learns of the first report, and its second join hands the server over.
  ASSERT_TRUE(wait_until(30s, [&] { return report("joined-again").has_value(); })) << log_dump(user_);
  EXPECT_EQ((*report("heartbeat"))["payload"], Json({{"running", true}, {"confirmed", true}}));
  EXPECT_EQ((*report("joined-again"))["value"], Json(nullptr)) << report("joined-again")->dump();

  ASSERT_TRUE(wait_until(10s, [&] { return records().size() == 2; }));
  std::vector<std::string> first, hand_over;
  for (const auto& r : records()) (r.argv.size() > 2 && r.argv[2] == "-hijack" ? hand_over : first) = r.argv;
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[first.size() - 2], "+connect");
  EXPECT_EQ(first.back(), kServer);
  EXPECT_EQ(hand_over,
            (std::vector<std::string>{install_.exe().string(), "-steam", "-hijack", "+connect", kServer}));
  EXPECT_EQ(count_log_messages(user_, std::string("joining match ") + kMatch), 2u) << log_dump(user_);
  EXPECT_EQ(count_log_messages(user_, "game started as process " + std::to_string(pid)), 1u);

  // Nothing secret reached the log.
  for (const std::string& secret : {code, std::string(kGameToken), std::string("websocket-cookie-value"),
                                    std::string("session-cookie-value")})
    EXPECT_EQ(log_dump(user_).find(secret), std::string::npos) << secret;
  std::ofstream(install_.scratch() / "go") << "go";
  EXPECT_TRUE(launcher.running()) << log_dump(user_);
}

}  // namespace
