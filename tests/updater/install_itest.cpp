// The install against the TLS release server, in this process: the order of
// its events, the throttled progress, the refusals, one install at a time,
// the signature and the game that starts meanwhile. This process has no
// installer runner, so every install here ends at its install step with the
// failure road (the install that ends the process is exit_itest's).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <future>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/logs.h"
#include "platform/atomic_file.h"
#include "platform/installer.h"
#include "support/minisign_signer.h"
#include "support/release_server.h"
#include "support/update_app.h"
#include "support/updater_fixture.h"
#include "updater/updater.h"
#include "util/base64.h"
#include "util/sha256.h"

using namespace testsupport;
using namespace std::chrono_literals;
using util::Json;

// The option tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string kLatest = "/downloads/latest.json";
const std::string kPackage = "/packages/MAVREN_0.4.0_x64-setup.exe";

// Fixture for installs on the real clock. A test usually calls publish() to make 0.4.0 pending,
// notes how many events exist, runs the install and compares what events_since() returns with
// records built by rec().
class Install : public UpdaterTest {
 protected:
  Install() : UpdaterTest(/*on_manual_clock=*/false) {}
  void SetUp() override {
    UpdaterTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it is tested here
    // before app_ is used.
    if (HasFatalFailure()) return;
    // With the setting on, a refused launch starts a background install, which would add downloads
    // and events to those the tests count.
    app_->set_auto_update(false);
  }
  void TearDown() override {
    // app_ may be null when SetUp failed, hence the second test.
    if (HasFailure() && app_)
      for (const auto& l : app_->log_lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
    server_.release_held();
    UpdaterTest::TearDown();
  }
  // Serves `package` signed for 0.4.0 and checks, so that it is pending.
  void publish(ReleaseServer::Package package, std::optional<std::string> signed_bytes = std::nullopt) {
    // The signature is made before the package is moved into the server. Passing signed_bytes
    // signs other content than is served, which gives a well-formed signature that does not match
    // the download.
    std::string sig = key_.sign(signed_bytes ? *signed_bytes : package.bytes,
                                TestSigningKey::SignOptions{.trusted_comment = "timestamp:1\tversion:0.4.0"});
    server_.serve_package(kPackage, std::move(package));
    server_.set_manifest(200, release_manifest("0.4.0", server_.url(kPackage), util::base64_encode(sig)));
    ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  }
  // The start is clamped to the list's size, so an index past the end gives an empty vector and
  // not an invalid iterator.
  std::vector<Json> events_since(size_t from) {
    auto all = app_->update_events();
    return std::vector<Json>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }
  // Matches the text anywhere in a line, not just at its end.
  bool logged(std::string_view tail) {
    for (const auto& l : app_->log_lines())
      if (l.find(tail) != std::string::npos) return true;
    return false;
  }
};

// Builds the record an event or snapshot should hold. A nullptr total or error becomes JSON null:
// total stays null until a length is known, and error until something fails.
Json rec(const char* status, uint64_t downloaded, Json total, Json error = nullptr) {
  Json j = Json::object();
  j["status"] = status;
  j["version"] = "0.4.0";
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["error"] = error;
  j["gameRunning"] = false;
  return j;
}

TEST_F(Install, EventsAndThrottledProgress) {
  const Json failed = updater::INSTALL_FAILED;
  struct Case {
    const char* name;
    size_t size;
    bool content_length;
    std::vector<Json> want;  // after the check's event
  };
  // Progress is sent at each full 524288 bytes (32 pieces of 16384) and when an announced total is
  // reached. So 600000 announced bytes give 524288 and then 600000, and 300000 give one event at
  // their end. Unannounced, the last 75712 of 600000 bytes bring no event, and the failure record
  // still says 524288. 1048576 bytes are exactly two steps, so the end shows even without a total.
  const Case cases[] = {
      {"600,000 bytes announced, in 16 KiB pieces",
       600000,
       true,
       {rec("downloading", 0, nullptr), rec("downloading", 524288, 600000),
        rec("downloading", 600000, 600000), rec("failed", 600000, 600000, failed)}},
      {"300,000 bytes announced",
       300000,
       true,
       {rec("downloading", 0, nullptr), rec("downloading", 300000, 300000),
        rec("failed", 300000, 300000, failed)}},
      {"600,000 bytes unannounced",
       600000,
       false,
       {rec("downloading", 0, nullptr), rec("downloading", 524288, nullptr),
        rec("failed", 524288, nullptr, failed)}},
      {"1 MiB unannounced: a step ends exactly at the end",
       1048576,
       false,
       {rec("downloading", 0, nullptr), rec("downloading", 524288, nullptr),
        rec("downloading", 1048576, nullptr), rec("failed", 1048576, nullptr, failed)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish({.bytes = installer_package(c.size), .content_length = c.content_length, .piece = 16384});
    // Taken after publish(), so that the check's own event is not counted among the install's.
    const size_t from = app_->update_events().size();
    auto r = updater::install_pending_update(app_->app());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, updater::INSTALL_FAILED);
    ASSERT_TRUE(app_->wait_update_events(from + c.want.size(), 10s));
    auto got = events_since(from);
    // The wait only needs the count to be reached; the exact size also catches a surplus event.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(util::to_compact_json(got[i]), util::to_compact_json(c.want[i]));
    // A failed install has to clear the flag. Left set, the next case's call would answer success
    // without downloading.
    EXPECT_FALSE(updater::UPDATE_INSTALLING.load());
  }
  EXPECT_TRUE(logged(" INFO installing launcher update 0.4.0"));
  // This line together with the error below places the failure after the download, at the step
  // that runs the installer.
  EXPECT_TRUE(logged(" INFO launcher update downloaded"));
  EXPECT_TRUE(logged(" ERROR launcher update failed: this build cannot run the Windows installer"));
  auto headers = server_.last_headers(kPackage);
  EXPECT_EQ(headers["accept"], "application/octet-stream");
  // The agent string carries 0.3.21, not the 0.4.0 on offer.
  EXPECT_EQ(headers["user-agent"], "mavren-updater/0.3.21");
}

TEST_F(Install, ASignatureThatDoesNotHoldLeavesTheUpdatePending) {
  const std::string package = installer_package(70000);
  std::string other = package;
  // One flipped bit keeps the length and the first bytes the same, so only the signature can tell
  // the two packages apart.
  other[100] ^= 1;
  publish({.bytes = package}, other);
  auto r = updater::install_pending_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::INSTALL_FAILED);
  // downloaded equals total: the signature is judged once the whole body has arrived. The snapshot
  // keeps these figures after the failure.
  EXPECT_EQ(util::to_compact_json(updater::to_json_value(updater::update_status_snapshot())),
            util::to_compact_json(rec("failed", 70000, 70000, updater::INSTALL_FAILED)));
  EXPECT_TRUE(logged(" ERROR launcher update failed: the package signature does not hold"));
  // Still pending: a launch is refused; the next install starts from 0 again.
  auto gate = updater::ensure_launch_allowed(app_->app());
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message, updater::UPDATE_TO_PLAY);
  // Counted only after the refused launch, because the gate sends an event of its own.
  const size_t from = app_->update_events().size();
  ASSERT_FALSE(updater::install_pending_update(app_->app()));
  ASSERT_TRUE(app_->wait_update_events(from + 1, 10s));
  EXPECT_EQ(util::to_compact_json(events_since(from)[0]),
            util::to_compact_json(rec("downloading", 0, nullptr)));
  // One request for each install: the second fetches the package again and reuses nothing from the
  // first.
  EXPECT_EQ(server_.hits(kPackage), 2);
}

TEST_F(Install, ForgedVersionBindingFails) {
  const std::string package = installer_package(5000);
  // The signature does match the bytes served; only the version in its trusted comment differs
  // from the manifest's. This keeps an older, properly signed package from being offered under a
  // newer number. publish() is not used because it signs for 0.4.0.
  std::string sig = key_.sign(package, TestSigningKey::SignOptions{.trusted_comment = "version:0.3.0"});
  server_.serve_package(kPackage, {.bytes = package});
  server_.set_manifest(200, release_manifest("0.4.0", server_.url(kPackage), util::base64_encode(sig)));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  auto r = updater::install_pending_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_TRUE(logged("the package is signed for version 0.3.0, not 0.4.0"));
}

TEST_F(Install, Refusals) {
  // Nothing pending.
  auto r = updater::install_pending_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::ALREADY_UP_TO_DATE);
  publish({.bytes = installer_package(1000)});
  const size_t from = app_->update_events().size();
  // The game runs.
  game::GAME_RUNNING.store(true);
  r = updater::install_pending_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::CLOSE_GAME_FIRST);
  game::GAME_RUNNING.store(false);
  // The record already shows a download.
  updater::report_download_started(app_->app());
  EXPECT_TRUE(updater::install_pending_update(app_->app()));
  // Another install runs: one re-send.
  updater::report_update_available(app_->app(), "0.4.0");
  updater::report_update_failed(app_->app(), "x");
  updater::UPDATE_INSTALLING.store(true);
  EXPECT_TRUE(updater::install_pending_update(app_->app()));
  // The call that found the flag set must leave it set, since it belongs to the install already
  // running.
  EXPECT_TRUE(updater::UPDATE_INSTALLING.load());
  updater::UPDATE_INSTALLING.store(false);
  ASSERT_TRUE(app_->wait_update_events(from + 4, 10s));
  auto got = events_since(from);
  // An exact count of four also shows that the refusal for the running game and the call during a
  // download sent nothing.
  ASSERT_EQ(got.size(), 4u);  // the three status changes above and the re-send
  EXPECT_EQ(got[3], got[2]);
  EXPECT_EQ(server_.hits(kPackage), 0);
  EXPECT_FALSE(logged("installing launcher update"));
}

TEST_F(Install, TwoAtOnceDownloadOnce) {
  publish({.bytes = installer_package(40000), .held = true});
  auto first = std::async(std::launch::async, [&] { return updater::install_pending_update(app_->app()); });
  // Once the request has arrived, the first install is inside its download and stays there while
  // the response is held, so the second call is sure to overlap it.
  ASSERT_TRUE(server_.wait_hits(kPackage, 1, 10s));
  const size_t from = app_->update_events().size();
  auto second = std::async(std::launch::async, [&] { return updater::install_pending_update(app_->app()); });
  // The second call has to return while the first is still blocked: it reports the running install
  // and does not wait for it.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(app_->wait_update_events(from + 1, 10s));
  EXPECT_EQ(util::to_compact_json(events_since(from)[0]),
            util::to_compact_json(rec("downloading", 0, nullptr)));
  server_.release_held();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  // The first install gets its whole package and then fails for want of an installer runner; the
  // second caller's success does not depend on that outcome.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(server_.hits(kPackage), 1);
}

TEST_F(Install, TheGameStartsDuringTheDownload) {
  publish({.bytes = installer_package(40000), .held = true});
  auto install = std::async(std::launch::async, [&] { return updater::install_pending_update(app_->app()); });
  ASSERT_TRUE(server_.wait_hits(kPackage, 1, 10s));
  // The install has passed its opening test for the game by now, so the refusal below must come
  // from a later test, made after the download and before the installer is run.
  game::GAME_RUNNING.store(true);
  server_.release_held();
  ASSERT_EQ(install.wait_for(20s), std::future_status::ready);
  auto r = install.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::CLOSE_GAME_FIRST);
  auto s = updater::update_status_snapshot();
  // Unlike a refusal at the start, which leaves the record alone, this one ends a download already
  // shown to the page, so the record goes to failed with the reason.
  EXPECT_EQ(s.status, updater::UpdateState::failed);
  EXPECT_EQ(s.error, std::string(updater::CLOSE_GAME_FIRST));
  EXPECT_FALSE(logged("this build cannot run the Windows installer"));
}

TEST_F(Install, ATooLargePackageIsRefusedBeforeItsBody) {
  // One byte over the limit, the smallest size that must be refused. No real signature is needed,
  // as the size decides first.
  server_.serve_package(kPackage, {.pattern_size = updater::MAX_PACKAGE_BYTES + 1});
  server_.set_manifest(200, release_manifest("0.4.0", server_.url(kPackage), "eA=="));
  ASSERT_TRUE(updater::check_launcher_update(app_->app()));
  auto r = updater::install_pending_update(app_->app());
  ASSERT_FALSE(r);
  // Zero bytes counted shows that the announced length alone was enough to refuse.
  EXPECT_EQ(updater::update_status_snapshot().downloaded, 0u);
  EXPECT_TRUE(logged("larger than allowed"));
}

// Walks through the command in the order it decides: a running install, the running game, the
// check's answer, then the install itself. Event counts here run from the start of the test, so
// the second wait expects two in all: the re-send and the check's result.
TEST_F(Install, TheCommandsBody) {
  // An install runs: null after its INFO line and one re-send, without a check.
  updater::UPDATE_INSTALLING.store(true);
  EXPECT_TRUE(updater::install_launcher_update(app_->app()));
  updater::UPDATE_INSTALLING.store(false);
  ASSERT_TRUE(app_->wait_update_events(1, 10s));
  EXPECT_TRUE(logged(" INFO player requested launcher update"));
  // The game runs: refused before the manifest is asked.
  game::GAME_RUNNING.store(true);
  auto r = updater::install_launcher_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::CLOSE_GAME_FIRST);
  game::GAME_RUNNING.store(false);
  // Covers both calls above: neither reached the manifest.
  EXPECT_EQ(server_.hits(kLatest), 0);
  // No newer release: null, and the page got the check's "current".
  server_.set_manifest(204, "");
  EXPECT_TRUE(updater::install_launcher_update(app_->app()));
  ASSERT_TRUE(app_->wait_update_events(2, 10s));
  EXPECT_EQ(app_->update_events().back()["status"], "current");
  // A failed check answers the check's sentence.
  server_.set_manifest(503, "");
  r = updater::install_launcher_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::CHECK_FAILED);
  // A newer release: the install runs (and fails here, with no runner).
  publish({.bytes = installer_package(2000)});
  r = updater::install_launcher_update(app_->app());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, updater::INSTALL_FAILED);
  EXPECT_EQ(server_.hits(kPackage), 1);
}

// ---- the package forms and the staged file ----

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir dir;
  const auto path = dir.path() / "a.zip";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : files) {
    // The final 0 leaves ownership with the caller. libzip reads the buffers only in zip_close, so
    // the strings in files must live until then.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return platform::read_file(path).value_or("");
}

TEST(PackageForms, ToldApartByTheirFirstBytes) {
  const std::string exe = installer_package(3000);
  // Only the eight leading bytes mark the form; the rest is filler. The explicit length fixes how
  // many bytes are taken.
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(3000, 'm');
  struct Case {
    const char* name;
    std::string package;
    bool ok;
    updater::PackageForm form;
    std::string bytes;
  };
  // A zip counts as a wrapper around exactly one installer: the result has the form and bytes of
  // the file inside, not of the zip. Two files or an unknown content are refused. The cut zip
  // lacks the directory that the format keeps at its end, and a lone M is too short to be told as
  // an executable.
  const Case cases[] = {
      {"an executable", exe, true, updater::PackageForm::nsis, exe},
      {"an MSI package", msi, true, updater::PackageForm::msi, msi},
      {"a zip holding an executable", zip_of({{"MAVREN_0.4.0_x64-setup.exe", exe}}), true,
       updater::PackageForm::nsis, exe},
      {"a zip holding an MSI package", zip_of({{"x.msi", msi}}), true, updater::PackageForm::msi, msi},
      {"a zip holding two files", zip_of({{"a.exe", exe}, {"b.exe", exe}}), false, {}, {}},
      {"a zip holding a text", zip_of({{"a.txt", "hello"}}), false, {}, {}},
      {"an empty zip", zip_of({}), false, {}, {}},
      {"a cut zip", zip_of({{"a.exe", exe}}).substr(0, 200), false, {}, {}},
      {"a shell script", "#!/bin/sh\nexit 0\n", false, {}, {}},
      {"empty", "", false, {}, {}},
      {"M alone", "M", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updater::unpack_package(c.package);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().log_text());
    if (c.ok) {
      EXPECT_EQ(r->form, c.form);
      EXPECT_EQ(r->bytes, c.bytes);
    }
  }
  // The same passive mode is spelled differently for each form; the first is the argument the
  // started installer records in the exit test.
  EXPECT_EQ(updater::installer_arguments(updater::PackageForm::nsis, "passive"),
            std::vector<std::string>{"/P"});
  EXPECT_EQ(updater::installer_arguments(updater::PackageForm::msi, "passive"),
            std::vector<std::string>{"/passive"});
}

TEST(PackageForms, StagedPrivatelyUnderAnUnpredictableName) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path().string());
  // Both calls use the same prefix and extension, so any difference in directory or file name
  // comes from the staging itself.
  auto a = platform::stage_installer("MZ one", "mavren-update-", ".exe");
  auto b = platform::stage_installer("MZ two", "mavren-update-", ".exe");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->parent_path(), b->parent_path());
  EXPECT_NE(a->filename(), b->filename());
  EXPECT_EQ(a->parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(a->filename().string().starts_with("mavren-update-"));
  EXPECT_EQ(a->extension(), ".exe");
  struct stat st {};
  ASSERT_EQ(::stat(a->parent_path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(platform::read_file(*a).value_or(""), "MZ one");
  platform::remove_staged_installer(*a);
  // Removing a staged installer takes its private directory away too, not just the file.
  EXPECT_FALSE(std::filesystem::exists(a->parent_path()));
  // No runner in this build: refused, nothing started.
  auto run = platform::run_installer({*b, {"/P"}, ""});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().code, util::ErrorCode::unavailable);
  // The refused run leaves the staged file to its caller, who has to remove it.
  platform::remove_staged_installer(*b);
}

}  // namespace
