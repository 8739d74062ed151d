// The game session over a real start of the test game, with the token
// requests going to the fake service over loopback and the refresh thread on
// the manual clock: the file at the start, the refresh at half the lifetime
// (due at the first 5-s poll after it), the retry after a failure, a token
// that writes no file, the end of the session with the game, and a second
// start that takes the session over from the first.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/clock.h"
#include "game/game.h"
#include "session/session.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/game_install.h"
#include "support/headless_launcher.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_game.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Answer = FakeService::Answer;

namespace {

constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
const std::string kId = kTestSteamId;

std::string token_answer(const std::string& token, uint64_t expires_in) {
  return R"({"token":")" + token + R"(","expires_in":)" + std::to_string(expires_in) + R"(,"steam64":")" +
         kId + "\"}";
}

// The clock is installed before the launcher, so every timer runs on it.
struct ClockInstalled {
  std::shared_ptr<framework::ManualClock> clock = framework::manual_clock();
  ClockInstalled() { framework::set_clock(clock); }
  ~ClockInstalled() { framework::set_clock(framework::real_clock()); }
};

class GameSession : public ::testing::Test {
 protected:
  GameSession() : service_(free_loopback_port(), free_loopback_port()) {
    EXPECT_TRUE(service_.start());
    config_.site_url = service_.site_url();
    config_.api_url = service_.api_url();
    LauncherOptions options;
    options.site_url = config_.site_url;
    options.api_url = config_.api_url;
    launcher_ = std::make_unique<HeadlessLauncher>(options);
    // After the start-up, whose first run clears the legacy cookies.
    launcher_->be().set_cookie(framework::Cookie{"jwt_session", "cookie-value", "127.0.0.1", "/"});
    install_ = std::make_unique<TestGameInstall>(launcher_->registry_dir());
    fs::create_directories(install_->folder() / "csgo_gc");
  }
  ~GameSession() override {
    game::kill_running_game();
    EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
    // Let the refresh threads see the end and finish before the next test.
    for (int i = 0; i < 3 && refreshers() > 0; ++i) advance(5s);
    EXPECT_TRUE(eventually([&] { return refreshers() == 0; }));
  }

  fs::path file() const { return session::session_file(install_->folder()); }
  fs::path scratch(const std::string& name) const { return install_->scratch() / name; }
  void touch(const std::string& name) const { std::ofstream(scratch(name).string()) << "go"; }
  size_t refreshers() const { return clock().sleepers_due_in(5s, "mv-game-session"); }
  framework::ManualClock& clock() const { return *clock_.clock; }

  // Moves the clock on by 5 s and waits until `n` refresh threads sleep again.
  void advance(std::chrono::milliseconds d, size_t n = 0) {
    clock().advance(d);
    if (n == 0) return;
    EXPECT_TRUE(eventually([&] { return refreshers() == n; })) << "refresh threads: " << refreshers();
  }

  // Starts the game and its session with this token.
  uint32_t start(const std::string& end_file, const session::GameSession& session) {
    ScopedEnv script(kTestGameScriptVar, "wait-file " + scratch(end_file).string() + ";exit 0");
    auto started = game::launch_game(config_, kId, {}, session, std::nullopt);
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!started) return 0;
    session::start_game_session(launcher_->app(), config_, started->game_folder, session,
                                started->process_id);
    return started->process_id;
  }
  std::string text(const std::string& token) const {
    return *session::session_file_text(config_, {token, 0, kId});
  }
  size_t token_requests() const { return service_.hits(kTokenPath).size(); }
  // Whole lines, time stamp included: `line` may begin with the space before its level.
  size_t log_count(const std::string& line) const {
    std::istringstream in(launcher_->log_text());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.ends_with(line);
    return n;
  }

  ClockInstalled clock_;
  FakeService service_;
  mavren::ServiceConfig config_;
  std::unique_ptr<HeadlessLauncher> launcher_;
  std::unique_ptr<TestGameInstall> install_;
};

TEST_F(GameSession, RefreshedAtHalfTheLifetimeAndGoneWithTheGame) {
  service_.answer("POST", kTokenPath, Answer{.status = 500});
  start("end", {"tok-1", 31, kId});
  EXPECT_EQ(testsupport::read_whole_file(file()), text("tok-1"));
  EXPECT_EQ(session::current_game_token(), "tok-1");
  ASSERT_TRUE(eventually([&] { return refreshers() == 1; }));

  // 31 s gives a wait of 15.5 s: due at the 20-s poll, not before.
  for (int i = 0; i < 3; ++i) advance(5s, 1);
  EXPECT_EQ(token_requests(), 0u);
  advance(5s, 1);
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(testsupport::read_whole_file(file()),
            text("tok-1"));  // a failed refresh keeps the last good token

  // Retried 15 s later; a token with "+" writes no file but is handed on.
  service_.answer("POST", kTokenPath, Answer{.body = token_answer("tok+2", 31)});
  for (int i = 0; i < 2; ++i) advance(5s, 1);
  EXPECT_EQ(token_requests(), 1u);
  advance(5s, 1);
  EXPECT_EQ(token_requests(), 2u);
  EXPECT_EQ(session::current_game_token(), "tok+2");
  EXPECT_EQ(testsupport::read_whole_file(file()), text("tok-1"));

  service_.answer("POST", kTokenPath, Answer{.body = token_answer("tok-3", 3600)});
  for (int i = 0; i < 4; ++i) advance(5s, 1);
  EXPECT_EQ(token_requests(), 3u);
  EXPECT_EQ(testsupport::read_whole_file(file()), text("tok-3"));
  EXPECT_EQ(session::current_game_token(), "tok-3");
  auto request = service_.hits(kTokenPath).back();
  EXPECT_EQ(request.headers["cookie"], "jwt_session=cookie-value");

  // The game ends: the next poll ends the session, silently.
  touch("end");
  ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  EXPECT_TRUE(fs::exists(file()));
  advance(5s);
  ASSERT_TRUE(eventually([&] { return !fs::exists(file()); }));
  // The token goes in the same step, just after the file.
  EXPECT_TRUE(eventually([] { return !session::current_game_token(); }));
  EXPECT_EQ(refreshers(), 0u);
  EXPECT_EQ(token_requests(), 3u);
  // The exit handler's removal then finds nothing and logs nothing.
  launcher_->stop();
  EXPECT_EQ(log_count("removed the game session file"), 0u);
}

TEST_F(GameSession, ASecondStartTakesTheSessionOver) {
  service_.answer("POST", kTokenPath, Answer{.status = 500});
  start("end-a", {"tok-a", 3600, kId});
  ASSERT_TRUE(eventually([&] { return refreshers() == 1; }));
  touch("end-a");
  ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  // Before the first game's thread polls again, the second game starts.
  start("end-b", {"tok-b", 3600, kId});
  EXPECT_EQ(testsupport::read_whole_file(file()), text("tok-b"));
  ASSERT_TRUE(eventually([&] { return refreshers() == 2; }));
  advance(5s, 1);  // the first thread ends, the second sleeps on
  EXPECT_EQ(testsupport::read_whole_file(file()), text("tok-b"));
  EXPECT_EQ(session::current_game_token(), "tok-b");
  {
    std::lock_guard lock(session::SESSION_OWNER.mutex);
    EXPECT_EQ(session::SESSION_OWNER.process_id, game::running_game()->process_id);
  }
  touch("end-b");
  ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  advance(5s);
  EXPECT_TRUE(eventually([&] { return !fs::exists(file()); }));
  EXPECT_TRUE(eventually([&] { return !session::current_game_token(); }));
  EXPECT_EQ(token_requests(), 0u);
}

}  // namespace
