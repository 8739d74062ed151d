// The auto-update thread and the launch gate on the manual clock, against the
// TLS release server: the first check at once, the 1800 s pause, the 60 s
// tests while the game runs, the setting, and the gate's 300 whole seconds.
// No installer runner here: an install ends at its install step and fails.
#include <gtest/gtest.h>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/logs.h"
#include "platform/thread.h"
#include "support/minisign_signer.h"
#include "support/release_server.h"
#include "support/update_app.h"
#include "support/updater_fixture.h"
#include "updater/updater.h"
#include "util/base64.h"

using namespace testsupport;
using namespace std::chrono_literals;

// The option tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string kLatest = "/downloads/latest.json";
const std::string kPackage = "/packages/p.exe";

class AutoUpdate : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string package = installer_package(20000);
    server_.serve_package(kPackage, {.bytes = package});
    newer_ = release_manifest("0.4.0", server_.url(kPackage), util::base64_encode(key_.sign(package)));
  }
  void TearDown() override {
    loop_.reset();  // stops and joins
    UpdaterTest::TearDown();
  }
  void start_loop() {
    auto t = platform::start_thread("test-autoupdate", [app = app_->app()](std::stop_token stop) {
      updater::run_auto_update_loop(app, stop);
    });
    ASSERT_TRUE(t.has_value());
    loop_ = std::make_unique<std::jthread>(std::move(*t));
  }
  // Waits until the loop sleeps again; answers the length of its pause.
  std::chrono::seconds next_pause() {
    EXPECT_TRUE(clock_->wait_for_sleepers(1, 20s));
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->next_due() - clock_->now());
  }
  void wait_install_over() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((updater::UPDATE_INSTALLING.load() ||
            updater::update_status_snapshot().status == updater::UpdateState::downloading) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
  }

  std::unique_ptr<std::jthread> loop_;
  std::string newer_;
};

TEST_F(AutoUpdate, WaitsForTheGameThenInstalls) {
  server_.set_manifest(200, newer_);
  game::GAME_RUNNING.store(true);
  start_loop();
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_RETRY_DELAY);
  EXPECT_EQ(server_.hits(kLatest), 1);  // the first check runs at once
  EXPECT_EQ(updater::update_status_snapshot().status, updater::UpdateState::available);
  clock_->advance(60s);
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_RETRY_DELAY);
  EXPECT_EQ(server_.hits(kLatest), 1);  // tests again without checking
  EXPECT_EQ(server_.hits(kPackage), 0);
  game::GAME_RUNNING.store(false);
  clock_->advance(60s);
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  EXPECT_EQ(server_.hits(kPackage), 1);  // installed at the first test after the game ended
  EXPECT_EQ(updater::update_status_snapshot().status, updater::UpdateState::failed);
  EXPECT_EQ(server_.hits(kLatest), 1);
  // The next pass checks again and, the update still pending, installs again.
  clock_->advance(1800s);
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  EXPECT_EQ(server_.hits(kLatest), 2);
  EXPECT_EQ(server_.hits(kPackage), 2);
}

TEST_F(AutoUpdate, WithTheSettingOffItChecksButNeverInstalls) {
  app_->set_auto_update(false);
  server_.set_manifest(200, newer_);
  start_loop();
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  EXPECT_EQ(updater::update_status_snapshot().status, updater::UpdateState::available);
  for (int pass = 2; pass <= 3; ++pass) {
    clock_->advance(1800s);
    EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
    EXPECT_EQ(server_.hits(kLatest), pass);
  }
  EXPECT_EQ(server_.hits(kPackage), 0);
  // The gate refuses without starting an install.
  auto gate = updater::ensure_launch_allowed(app_->app());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message, updater::UPDATE_TO_PLAY);
  EXPECT_EQ(server_.hits(kPackage), 0);
}

TEST_F(AutoUpdate, TurningTheSettingOffEndsTheWaitForTheGame) {
  server_.set_manifest(200, newer_);
  game::GAME_RUNNING.store(true);
  start_loop();
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_RETRY_DELAY);
  app_->set_auto_update(false);
  clock_->advance(60s);
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  EXPECT_EQ(server_.hits(kPackage), 0);
}

TEST_F(AutoUpdate, NothingPendingSleepsTheWholeInterval) {
  server_.set_manifest(204, "");
  start_loop();
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  server_.set_manifest(500, "");
  clock_->advance(1800s);
  EXPECT_EQ(next_pause(), updater::AUTO_UPDATE_INTERVAL);
  EXPECT_EQ(server_.hits(kLatest), 2);
  EXPECT_NE(logs::kept_warnings().back().find("launcher update check failed: "), std::string::npos);
}

using Gate = AutoUpdate;

TEST_F(Gate, ChecksWhenTheLastCheckIs300WholeSecondsOld) {
  server_.set_manifest(204, "");
  EXPECT_TRUE(updater::ensure_launch_allowed(app_->app()));  // none yet: checks
  EXPECT_EQ(server_.hits(kLatest), 1);
  clock_->advance(299s + 999ms);
  EXPECT_TRUE(updater::ensure_launch_allowed(app_->app()));
  EXPECT_EQ(server_.hits(kLatest), 1);  // 299 whole seconds: no check
  clock_->advance(1ms);
  EXPECT_TRUE(updater::ensure_launch_allowed(app_->app()));
  EXPECT_EQ(server_.hits(kLatest), 2);  // 300: checks first
  clock_->advance(10s);
  EXPECT_TRUE(updater::ensure_launch_allowed(app_->app()));
  EXPECT_EQ(server_.hits(kLatest), 2);
}

TEST_F(Gate, AFailedCheckNeverRefusesAndIsTriedAgain) {
  server_.set_manifest(500, "");
  for (int launch = 1; launch <= 2; ++launch) {
    EXPECT_TRUE(updater::ensure_launch_allowed(app_->app()));
    EXPECT_EQ(server_.hits(kLatest), launch);
  }
  EXPECT_NE(logs::kept_warnings().back().find("WARN launcher update check failed: "), std::string::npos);
}

TEST_F(Gate, APendingUpdateRefusesEvenWithTheNetworkDown) {
  app_->set_auto_update(false);
  server_.set_manifest(200, newer_);
  const size_t from = app_->update_events().size();
  auto r = updater::ensure_launch_allowed(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::UPDATE_TO_PLAY);
  ASSERT_TRUE(app_->wait_update_events(from + 2, 10s));  // the check's, then the gate's re-send
  EXPECT_EQ(app_->update_events().back()["status"], "available");
  // Within 300 s of the successful check: refused without a request.
  clock_->advance(299s);
  ASSERT_FALSE(updater::ensure_launch_allowed(app_->app()));
  EXPECT_EQ(server_.hits(kLatest), 1);
  // The network down: the check fails (logged), the launch is still refused.
  server_.stop();
  clock_->advance(1s);
  const size_t warned = logs::kept_warnings().size();
  r = updater::ensure_launch_allowed(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::UPDATE_TO_PLAY);
  EXPECT_EQ(logs::kept_warnings().size(), warned + 1);
  EXPECT_EQ(server_.hits(kPackage), 0);
}

TEST_F(Gate, WithTheSettingOnARefusalStartsABackgroundInstall) {
  server_.set_manifest(200, newer_);
  auto r = updater::ensure_launch_allowed(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::UPDATE_TO_PLAY);
  ASSERT_TRUE(server_.wait_hits(kPackage, 1, 10s));
  wait_install_over();
  EXPECT_EQ(updater::update_status_snapshot().status, updater::UpdateState::failed);
  EXPECT_EQ(updater::update_status_snapshot().error, std::string(updater::INSTALL_FAILED));
}

}  // namespace
