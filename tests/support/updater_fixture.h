// The self-updater's tests share this start: a clean updater state, no game,
// a signing key, a release server over TLS on loopback and a small app whose
// updater trusts that key and reaches that server; by default on a manual
// clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "framework/clock.h"
#include "game/game.h"
#include "support/minisign_signer.h"
#include "support/release_server.h"
#include "support/update_app.h"
#include "updater/updater.h"

namespace testsupport {

class UpdaterTest : public ::testing::Test {
 protected:
  explicit UpdaterTest(bool on_manual_clock = true) : on_manual_clock_(on_manual_clock) {}

  void SetUp() override {
    updater::reset_updater_state_for_tests();
    game::GAME_RUNNING.store(false);
    if (on_manual_clock_) framework::set_clock(clock_);
    ASSERT_TRUE(server_.start());
    UpdateAppOptions options;
    options.pubkey = key_.public_key_base64();
    options.ca_file = server_.ca_file();
    options.connect_to = server_.connect_to();
    app_ = std::make_unique<UpdateApp>(options);
  }
  void TearDown() override {
    app_.reset();
    game::GAME_RUNNING.store(false);
    if (on_manual_clock_) framework::set_clock(framework::real_clock());
    updater::reset_updater_state_for_tests();
  }

  bool on_manual_clock_;
  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  TestSigningKey key_ = TestSigningKey::generate();
  ReleaseServer server_;
  std::unique_ptr<UpdateApp> app_;
};

}  // namespace testsupport
