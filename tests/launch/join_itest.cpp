// The match join through the page's bridge of the headless launcher, against
// the fake service on loopback and the real test game in a generated Steam
// folder: the token first, the id rule without a lookup, the lookup's
// sentences passed on, the hand-over to a confirmed game as a second process,
// and the full start that connects to the match server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "game/game.h"
#include "session/session.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/game_install.h"
#include "support/headless_launcher.h"
#include "support/scoped_env.h"
#include "support/test_game.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using namespace std::chrono_literals;
using util::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kMatch = "mt_Ab3-_x9Zq0Lk";
constexpr const char* kServer = "10.0.0.7:27015";
const std::string kId = kTestSteamId;

std::string token_body(const std::string& steam64) {
  return R"({"token":"join-game-tok","expires_in":3600,"steam64":")" + steam64 + "\"}";
}

// This process's threads that belong to a started game: its watcher, its
// monitor and its session refresh.
size_t game_threads() {
  size_t n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "mv-game-watch" || name == "mv-game-monitor" || name == "mv-game-session";
  }
  return n;
}

class Join : public ::testing::Test {
 protected:
  Join() : service_(free_loopback_port(), free_loopback_port()), started_(service_.start()) {
    service_.on_hit([this](const FakeService::Hit& hit) {
      if (hit.path.starts_with("/socket/")) ++lookups_;
    });
    service_.answer("POST", kTokenPath, {.body = token_body(kId)});
    service_.serve_match_server(kMatch, kServer, "ws-cookie");
    config_ = config_for(service_);
  }
  ~Join() override {
    game::kill_running_game();
    EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
    // The threads of a started game see it gone within their next poll; they
    // read the environment, which the fixture restores once this returns.
    EXPECT_TRUE(eventually([] { return game_threads() == 0; }, 20s)) << game_threads() << " still run";
  }
  void SetUp() override {
    ASSERT_TRUE(started_);
    ASSERT_TRUE(launcher_.be().listen("main", "launcher-heartbeat").ok);
    // After start-up, whose one-time clearing of old sign-ins would take them.
    launcher_.be().set_cookie({"jwt_session", "session-cookie", "127.0.0.1", "/"});
    launcher_.be().set_cookie({"jwt_websocket_session", "ws-cookie", "127.0.0.1", "/"});
  }
  void TearDown() override {
    for (const char* secret : {"session-cookie", "ws-cookie", "join-game-tok", "socket/matches"})
      EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }

  void script(const std::string& text) { script_ = std::make_unique<ScopedEnv>(kTestGameScriptVar, text); }
  fs::path scratch(const std::string& name) const { return install_.scratch() / name; }
  void touch(const std::string& name) const { std::ofstream(scratch(name).string()) << "go"; }
  std::vector<GameRecord> records() const { return read_game_records(install_.scratch()); }
  std::optional<GameRecord> record(uint32_t pid) const {
    return read_game_record(scratch("record-" + std::to_string(pid) + ".json"));
  }
  std::string log() const { return launcher_.log_text(); }
  // The log's lines from the last "joining match" on, without their time
  // stamps. The start's own update check runs beside the joins and logs its
  // WARN line (this build's service is http) whenever it ends: not theirs.
  std::vector<std::string> join_lines() const {
    std::vector<std::string> lines;
    for (std::string& message : launcher_.log_lines()) {
      if (message.starts_with("WARN launcher update check failed: ")) continue;
      if (message.starts_with("INFO joining match ")) lines.clear();
      lines.push_back(std::move(message));
    }
    return lines;
  }
  framework::headless::CallResult join(const Json& id) {
    return launcher_.be().invoke("main", "join_match", {{"request", {{"matchId", id}}}}, std::nullopt,
                                 std::nullopt, 60s);
  }
  // The sentence of a refused join (or a marker of its answer).
  std::string sentence(const framework::headless::CallResult& r) {
    if (!r.answered) return "(no answer)";
    if (r.ok) return "(answer " + util::to_compact_json(r.value) + ")";
    return r.value.is_string() ? r.value.get<std::string>() : util::to_compact_json(r.value);
  }
  // A game started by the launcher itself, as a launch would.
  game::LaunchedGame start_game() {
    auto started = game::launch_game(config_, kId, {}, session_, std::nullopt);
    EXPECT_TRUE(started) << started.error().display();
    return started.value_or(game::LaunchedGame{});
  }

  FakeService service_;
  bool started_;
  std::atomic<int> lookups_{0};
  HeadlessLauncher launcher_{options_for(service_)};
  TestGameInstall install_{launcher_.registry_dir()};
  ScopedEnv record_{kTestGameRecordVar, (install_.scratch() / "record-%p.json").string()};
  std::unique_ptr<ScopedEnv> script_;
  mavren::ServiceConfig config_;
  session::GameSession session_{"launch-game-tok", 3600, kId};
};

TEST_F(Join, TheTokenComesFirstThenTheIdWithoutALookup) {
  const struct {
    Json id;
  } cases[] = {
      {"mt_abcdefghijk"},   {"mt_abcdefghijklm"}, {"MT_abcdefghijkl"},
      {"mt_abcdef.hijkl"},  {"mt_../../../../x"}, {""},
      {"mt_abcdefghijk\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::to_compact_json(c.id));
    const size_t tokens = service_.hits(kTokenPath).size();
    EXPECT_EQ(sentence(join(c.id)), session::MATCH_UNAVAILABLE);
    EXPECT_EQ(service_.hits(kTokenPath).size(), tokens + 1);
    const auto lines = join_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(), 1u) << lines.back();
  }
  // The array form of the request is read alike; a request the reader refuses never runs the body.
  auto array = launcher_.be().invoke("main", "join_match", {{"request", Json::array({"MT_abcdefghijkl"})}});
  EXPECT_EQ(sentence(array), session::MATCH_UNAVAILABLE);
  const size_t tokens = service_.hits(kTokenPath).size();
  EXPECT_EQ(sentence(join(5)),
            "invalid args `request` for command `join_match`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(service_.hits(kTokenPath).size(), tokens);
  // The id is logged as received, a line feed flattened.
  EXPECT_NE(log().find("INFO joining match mt_abcdefghijk | \n"), std::string::npos) << log();
  EXPECT_EQ(lookups_.load(), 0);

  // Signed out: the token's sentence, even for an id that is not valid.
  service_.answer("POST", kTokenPath, {.status = 401});
  EXPECT_EQ(sentence(join("MT_abcdefghijkl")), session::SIGN_IN_AGAIN);
  EXPECT_EQ(sentence(join(kMatch)), session::SIGN_IN_AGAIN);
  service_.answer("POST", kTokenPath, {.status = 403, .body = R"({"code":"game_banned"})"});
  EXPECT_EQ(sentence(join(kMatch)), session::GAME_BANNED);
  EXPECT_EQ(lookups_.load(), 0);
}

TEST_F(Join, TheLookupsSentencesArePassedOnUnlogged) {
  const std::string path = FakeService::match_server_path(kMatch);
  const struct {
    const char* name;
    FakeService::Answer answer;
    const char* sentence;
  } cases[] = {
      {"200 without address", {.body = R"({"server":"10.0.0.7:27015"})"}, session::UNEXPECTED_ANSWER},
      {"200 with trailing text", {.body = R"({"address":"10.0.0.7:27015"}])"}, session::UNEXPECTED_ANSWER},
      {"201", {.status = 201, .body = R"({"address":"10.0.0.7:27015"})"}, session::UNREACHABLE},
      {"302", {.status = 302, .headers = {{"Location", "/"}}}, session::UNREACHABLE},
      {"401", {.status = 401}, session::SIGN_IN_TO_JOIN},
      {"403", {.status = 403}, session::MATCH_UNAVAILABLE},
      {"404", {.status = 404}, session::MATCH_UNAVAILABLE},
      {"409", {.status = 409}, session::MATCH_SERVER_NOT_READY},
      {"429", {.status = 429}, session::TOO_MANY_ATTEMPTS},
      {"500", {.status = 500}, session::UNREACHABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer("GET", path, c.answer);
    EXPECT_EQ(sentence(join(kMatch)), c.sentence);
    EXPECT_EQ(join_lines(), std::vector<std::string>{std::string("INFO joining match ") + kMatch});
  }
  EXPECT_EQ(lookups_.load(), static_cast<int>(std::size(cases)));

  // Without the websocket cookie: the cookie reader's own sentence.
  (void)launcher_.app().get_window("main")->delete_cookie({"jwt_websocket_session", "", "127.0.0.1", "/"});
  EXPECT_EQ(sentence(join(kMatch)), session::SIGN_IN_AGAIN);
  EXPECT_EQ(lookups_.load(), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(records().empty());  // no game was started
}

TEST_F(Join, AConfirmedGameGetsTheServerFromASecondProcess) {
  script("exit-if-arg -hijack 5;report;wait-file " + scratch("go").string() + ";exit 0");
  const auto game = start_game();
  ASSERT_TRUE(eventually([] { return game::is_game_confirmed(); }));
  const size_t tokens = service_.hits(kTokenPath).size();
  // No account is compared on this road: a token of another one hands over all the same.
  service_.answer("POST", kTokenPath, {.body = token_body("76561198000000002")});

  auto r = join(kMatch);
  ASSERT_TRUE(r.ok) << sentence(r);
  EXPECT_EQ(r.value, Json(nullptr));
  EXPECT_EQ(service_.hits(kTokenPath).size(), tokens + 1);  // the join's own token alone
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  std::optional<GameRecord> hand_over;
  for (const auto& rec : records())
    if (rec.argv.size() > 2 && rec.argv[2] == "-hijack") hand_over = rec;
  ASSERT_TRUE(hand_over);
  EXPECT_EQ(hand_over->argv,
            (std::vector<std::string>{install_.exe().string(), "-steam", "-hijack", "+connect", kServer}));
  EXPECT_EQ(hand_over->cwd, install_.folder().string());
  EXPECT_EQ(hand_over->env.count("MAVREN_AUTH_VALUE"), 0u);
  // Nothing is logged on this road, and the first game is still the one.
  EXPECT_EQ(join_lines(), std::vector<std::string>{std::string("INFO joining match ") + kMatch});
  EXPECT_EQ(game::running_game()->process_id, game.process_id);

  // An address the game cannot use.
  service_.serve_match_server(kMatch, "a_b:1", "ws-cookie");
  EXPECT_EQ(sentence(join(kMatch)), "The server address is invalid");
  touch("go");
}

TEST_F(Join, TheFullStartConnectsLastWithTheTokensAccount) {
  script("wait-file " + scratch("go").string() + ";exit 0");
  auto r = join(kMatch);
  ASSERT_TRUE(r.ok) << sentence(r) << "\n" << log();
  ASSERT_TRUE(r.value.is_object()) << util::to_compact_json(r.value);
  EXPECT_EQ(r.value["started"], false);
  const auto pid = r.value["processId"].get<uint32_t>();
  std::optional<GameRecord> rec;
  ASSERT_TRUE(eventually([&] { return (rec = record(pid)).has_value(); }));
  ASSERT_GE(rec->argv.size(), 3u);
  EXPECT_EQ(rec->argv[1], "-steam");
  EXPECT_EQ(rec->argv[rec->argv.size() - 2], "+connect");
  EXPECT_EQ(rec->argv.back(), kServer);
  EXPECT_EQ(rec->env["MAVREN_STEAM_ID"], kId);
  EXPECT_EQ(rec->env["MAVREN_AUTH_VALUE"], "Bearer join-game-tok");
  EXPECT_EQ(service_.hits(kTokenPath).size(), 2u);  // the join's and the preparation's
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(game::running_game()->process_id, pid);
  // afterLaunch is "minimize" by default.
  EXPECT_TRUE(eventually([&] { return launcher_.be().window("main").minimized; }));
  touch("go");
  ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));

  // The account expected is the token's: one Steam does not have active.
  service_.answer("POST", kTokenPath, {.body = token_body("76561198000000002")});
  EXPECT_EQ(sentence(join(kMatch)), "The active Steam account does not match this profile");
  EXPECT_NE(log().find("ERROR launch failed: The active Steam account does not match this profile"),
            std::string::npos);

  // An address the game cannot use: refused by the game start, after the preparation.
  service_.answer("POST", kTokenPath, {.body = token_body(kId)});
  service_.serve_match_server(kMatch, "a_b:1", "ws-cookie");
  const size_t tokens = service_.hits(kTokenPath).size();
  EXPECT_EQ(sentence(join(kMatch)), "The server address is invalid");
  EXPECT_EQ(service_.hits(kTokenPath).size(), tokens + 2);
  EXPECT_EQ(join_lines().back(), "ERROR launch failed: The server address is invalid");
  EXPECT_FALSE(game::GAME_RUNNING.load());
}

TEST_F(Join, ARunningGameThatHasNotReportedTakesTheFullStart) {
  script("exit-if-arg -hijack 5;wait-file " + scratch("go").string() + ";exit 0");
  start_game();
  ASSERT_TRUE(eventually([&] { return records().size() == 1; }));
  ASSERT_FALSE(game::is_game_confirmed());
  const size_t tokens = service_.hits(kTokenPath).size();
  const std::string answer = sentence(join(kMatch));
  EXPECT_EQ(answer, "Close CS:GO before applying a game font.");
  EXPECT_EQ(service_.hits(kTokenPath).size(), tokens + 2);  // the preparation asked too
  const auto lines = join_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WARN " + answer);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(records().size(), 1u);  // no second process
  touch("go");
}

}  // namespace
