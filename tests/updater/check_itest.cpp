// The update check against a release server over TLS on loopback (test CA,
// https://mavren.example sent there): the manifest's answers and rules, what
// the check stores and sends, and the check that an install makes stale.
#include <gtest/gtest.h>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/logs.h"
#include "support/minisign_signer.h"
#include "support/release_server.h"
#include "support/update_app.h"
#include "support/updater_fixture.h"
#include "updater/updater.h"
#include "util/base64.h"

using namespace testsupport;
using namespace std::chrono_literals;
using util::Json;

// The option tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string kLatest = "/downloads/latest.json";

class Check : public UpdaterTest {
 protected:
  // The signature is a real one, made with the test key over the package bytes and then
  // base64-encoded as the manifest expects.
  std::string manifest(const std::string& version) {
    const std::string package = installer_package(1000);
    return release_manifest(version, server_.url("/packages/p.exe"), util::base64_encode(key_.sign(package)));
  }
  // The updater state is global to the process, so it is read under its mutex, and only a plain
  // value leaves the lock.
  bool pending() {
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    return updater::UPDATER_STATE.state.pending_update.has_value();
  }
  // Empty until a check has succeeded; a failed check leaves the earlier time in place.
  std::optional<framework::Clock::time_point> last_check() {
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    return updater::UPDATER_STATE.state.last_check;
  }
  std::vector<std::string> warnings() { return logs::kept_warnings(); }
};

// The cases share one app and run in order, each starting from the state the one before left. A
// failed case therefore expects the status and pending flag of its predecessor, and moving or
// inserting a case can change what the following ones should expect.
TEST_F(Check, Answers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    const char* state;  // the record's status after the check
    bool pending;
  };
  // Its version equals the running one, 0.3.21, and it has no Windows entry. That it still fails
  // shows the platform entry is looked up before the versions are compared.
  const std::string no_platform =
      R"({"version":"0.3.21","platforms":{"linux-x86_64":{"url":"https://mavren.example/p","signature":"x"}}})";
  // Versions compare by semantic rules: 0.3.22-rc.1 is a pre-release but still above 0.3.21, and
  // 0.3.2 is below it because 2 is less than 21. The signature "x" is enough to become available,
  // so the check itself does not verify signatures.
  const Case cases[] = {
      {"204: no update", 204, "", true, "current", false},
      {"500", 500, "oops", false, "current", false},
      {"404", 404, "", false, "current", false},
      {"a newer version", 200, manifest("0.4.0"), true, "available", true},
      {"the same version again", 200, manifest("0.3.21"), true, "current", false},
      {"a newer one once more", 200, manifest("0.3.22-rc.1"), true, "available", true},
      {"a bad pub_date fails, the pending update stays", 200,
       R"({"version":"0.5.0","pub_date":"yesterday","url":"https://mavren.example/p","signature":"x"})",
       false, "available", true},
      {"no platform entry fails even when not newer", 200, no_platform, false, "available", true},
      {"a lower version", 200, manifest("0.3.2"), true, "current", false},
      {"top-level url and signature without platforms", 200,
       R"({"version":"1.0.0","url":"https://mavren.example/p","signature":"x"})", true, "available", true},
      {"no platforms and no signature", 200, R"({"version":"1.0.0","url":"https://mavren.example/p"})", false,
       "available", true},
      {"not semantic", 200, R"({"version":"one","url":"https://mavren.example/p","signature":"x"})", false,
       "available", true},
      {"an http package address", 200,
       R"({"version":"2.0.0","url":"http://mavren.example/p","signature":"x"})", false, "available", true},
      {"not JSON", 200, "<html>", false, "available", true},
      {"an array", 200, "[]", false, "available", true},
      {"a key twice", 200,
       R"({"version":"1.0.0","version":"2.0.0","url":"https://mavren.example/p","signature":"x"})", false,
       "available", true},
      {"204 again", 204, "", true, "current", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_manifest(c.status, c.body);
    // The state, events and warnings pile up over the cases, so each case is measured against what
    // was there before it.
    const auto before = last_check();
    const size_t events = app_->update_events().size();
    const size_t warned = warnings().size();
    // Without this step a check that wrongly stored its time on failure would store the same value
    // as before and go unnoticed.
    clock_->advance(1s);
    auto r = updater::check_launcher_update(app_->app());
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().log_text());
    EXPECT_EQ(std::string(to_string(updater::update_status_snapshot().status)), c.state);
    EXPECT_EQ(pending(), c.pending);
    if (c.ok) {
      EXPECT_EQ(last_check(), clock_->now());
      // Events reach the app asynchronously, so the new one is awaited before the last one is
      // read.
      ASSERT_TRUE(app_->wait_update_events(events + 1, 10s));
      EXPECT_EQ(app_->update_events().back()["status"], c.state);
    } else {
      // A failure shows the caller only the fixed message; the cause goes to the log as exactly
      // one warning. Neither the check time nor the listeners hear of it.
      EXPECT_EQ(r.error().message, updater::CHECK_FAILED);
      EXPECT_EQ(last_check(), before);
      EXPECT_EQ(app_->update_events().size(), events);
      ASSERT_EQ(warnings().size(), warned + 1);
      EXPECT_NE(warnings().back().find("WARN launcher update check failed: "), std::string::npos);
    }
  }
  // One request per case, 17 in all: a 500 or an unreadable body is not retried within a check.
  EXPECT_EQ(server_.hits(kLatest), static_cast<int>(std::size(cases)));
  auto headers = server_.last_headers(kLatest);
  EXPECT_EQ(headers["accept"], "application/json");
  EXPECT_EQ(headers["user-agent"], "mavren-updater/0.3.21");
}

// The "-nsis" entry wins over the plain one when both are present, and the plain one is the
// fallback once it is erased. The differing URLs tell which was chosen.
TEST_F(Check, PlatformKeysInOrder) {
  Json m = Json::object();
  m["version"] = "0.4.0";
  m["platforms"] = {
      {"windows-x86_64", {{"url", "https://mavren.example/packages/b.exe"}, {"signature", "b"}}},
      {"windows-x86_64-nsis", {{"url", "https://mavren.example/packages/a.exe"}, {"signature", "a"}}}};
  server_.set_manifest(200, util::to_compact_json(m));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  {
    // The block releases the lock before the next check, which stores its result in this same
    // state.
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    EXPECT_EQ(updater::UPDATER_STATE.state.pending_update->release().url,
              "https://mavren.example/packages/a.exe");
  }
  m["platforms"].erase("windows-x86_64-nsis");
  server_.set_manifest(200, util::to_compact_json(m));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  std::lock_guard lock(updater::UPDATER_STATE.mutex);
  EXPECT_EQ(updater::UPDATER_STATE.state.pending_update->release().url,
            "https://mavren.example/packages/b.exe");
}

// Finding a release that is already pending is not treated as old news: the second check logs and
// sends just like the first.
TEST_F(Check, TheSameReleaseFoundAgainIsLoggedAndSentAgain) {
  server_.set_manifest(200, manifest("0.4.0"));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  ASSERT_TRUE(app_->wait_update_events(2, 10s));
  for (const auto& e : app_->update_events()) EXPECT_EQ(e["status"], "available");
  size_t found = 0;
  for (const auto& line : app_->log_lines())
    if (line.ends_with(" INFO launcher update 0.4.0 is available")) ++found;
  EXPECT_EQ(found, 2u);
}

// A check during an install reports success without doing anything, so a caller cannot tell it
// from a completed one by the result. No request goes out, and neither the check time nor the
// pending update changes.
TEST_F(Check, WhileAnInstallRunsNothingHappens) {
  server_.set_manifest(200, manifest("0.4.0"));
  updater::UPDATE_INSTALLING.store(true);
  EXPECT_TRUE(updater::check_launcher_update(app_->app()));
  EXPECT_EQ(server_.hits(kLatest), 0);
  EXPECT_FALSE(last_check());
  EXPECT_FALSE(pending());
  // The flag is global, and left set it would turn later checks in this process into no-ops. The
  // lines above use EXPECT, which carries on after a failure, so this reset is still reached.
  updater::UPDATE_INSTALLING.store(false);
  EXPECT_TRUE(app_->update_events().empty());
}

// Each set of options spoils one thing the updater needs. Building the app still works; the error
// comes from the check, with the usual message and a warning, and before any request is sent.
TEST_F(Check, UpdatersThatCannotBeBuilt) {
  struct Case {
    const char* name;
    UpdateAppOptions options;
  };
  const Case cases[] = {
      {"an undecodable key",
       {.pubkey = "####", .ca_file = server_.ca_file(), .connect_to = server_.connect_to()}},
      {"no key", {.ca_file = server_.ca_file(), .connect_to = server_.connect_to()}},
      {"an http endpoint",
       {.endpoints = {"http://127.0.0.1:1/downloads/latest.json"}, .pubkey = key_.public_key_base64()}},
      {"no endpoint", {.endpoints = {}, .pubkey = key_.public_key_base64()}},
      {"our version not semantic", {.pubkey = key_.public_key_base64(), .version = "0.3"}},
  };
  server_.set_manifest(200, manifest("0.4.0"));
  // The fixture's app goes first, so that each app built below is the only one alive.
  app_.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateApp u(c.options);
    auto r = updater::check_launcher_update(u.app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, updater::CHECK_FAILED);
    EXPECT_NE(logs::kept_warnings().back().find("launcher update check failed: "), std::string::npos);
  }
  EXPECT_EQ(server_.hits(kLatest), 0);
}

TEST_F(Check, AnUntrustedCertificateFails) {
  server_.set_manifest(200, manifest("0.4.0"));
  app_.reset();
  // These options still route to the test server but leave out ca_file, so the connection can be
  // made and it is the certificate, signed by the unknown test CA, that makes the check fail.
  UpdateApp u({.pubkey = key_.public_key_base64(), .connect_to = server_.connect_to()});
  auto r = updater::check_launcher_update(u.app());
  ASSERT_FALSE(r);
  EXPECT_FALSE(pending());
}

}  // namespace
