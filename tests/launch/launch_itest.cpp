// The launch road inside the headless launcher, on the manual clock: the
// command launch_csgo against the fake service with the real test game in a
// generated Steam folder; the preparation's order and its roads, the launch
// completion's window behaviour, and the monitor's timers (the access check
// with its ban road, the map sync every 120 s, the early-exit graphics fix).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/clock.h"
#include "framework/types.h"
#include "freeze/freeze.h"
#include "game/game.h"
#include "launch/launch.h"
#include "platform/thread.h"
#include "session/session.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_window_table.h"
#include "support/game_install.h"
#include "support/headless_launcher.h"
#include "support/minisign_signer.h"
#include "support/paths.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/test_game.h"
#include "support/update_app.h"
#include "update/dxvk.h"
#include "update/game_files.h"
#include "updater/updater.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"

// The answer tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kAccessPath = "/v2/launcher/access";
constexpr const char* kMapListPath = "/v2/workshop/mine";
constexpr const char* kManifestPath = "/v2/launcher/gc/manifest";
const std::string kFileBody = "the game coordinator's new file";
const std::string kToken =
    std::string(R"({"token":"game-tok","expires_in":3600,"steam64":")") + kTestSteamId + "\"}";

class LaunchRoad : public ::testing::Test {
 protected:
  // `with_release`: the launcher's updater trusts a test key and reaches a
  // release server that offers 0.4.0 (its package is never served).
  explicit LaunchRoad(bool with_release = false, bool auto_update = true) {
    updater::reset_updater_state_for_tests();
    framework::set_clock(clock_);
    EXPECT_TRUE(service_.start());
    LauncherOptions options = options_for(service_);
    if (with_release) {
      release_ = std::make_unique<ReleaseServer>();
      EXPECT_TRUE(release_->start());
      const auto key = TestSigningKey::generate();
      release_->set_manifest(200, release_manifest("0.4.0", release_->url("/packages/p.exe"),
                                                   util::base64_encode(key.sign(installer_package(100)))));
      options.site_url = ReleaseServer::kSite;  // the updater asks the site
      options.updater_pubkey = key.public_key_base64();
      options.ca_file = release_->ca_file();
      options.connect_to = release_->connect_to();
    }
    if (!auto_update) options.roaming_files = {{"launcher-settings.json", R"({"autoUpdate":false})"}};
    launcher_ = std::make_unique<HeadlessLauncher>(options);
    launcher_->be().set_cookie({"jwt_session", "session-cookie", "127.0.0.1", "/"});
    install_ = std::make_unique<TestGameInstall>(launcher_->registry_dir());
    service_.on_hit([this](const FakeService::Hit& hit) {
      if (!hit.path.starts_with("/v2/")) return;  // the site's pages
      std::lock_guard lock(mutex_);
      order_.push_back(hit.path + (game::GAME_RUNNING.load() ? " (game running)" : ""));
    });
    service_.answer("POST", kTokenPath, {.body = kToken});
    service_.answer("GET", kAccessPath, {.body = "{}"});
    service_.answer("GET", kMapListPath, {.body = R"({"items":[]})"});
    const Json manifest{{"version", "v1"},
                        {"files",
                         {Json{{"path", "csgo/pak.txt"},
                               {"sha256", util::sha256_hex(kFileBody)},
                               {"size", kFileBody.size()}}}}};
    service_.answer("GET", kManifestPath, {.body = util::to_compact_json(manifest)});
    service_.answer("GET", file_path(), {.body = kFileBody, .content_type = "application/octet-stream"});
  }
  ~LaunchRoad() override {
    game::kill_running_game();
    EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
    // A monitor still ticking sees its game gone on the next second.
    for (int i = 0; i < 3; ++i) clock_->advance(1s);
    launcher_.reset();
    service_.stop();
    framework::set_clock(framework::real_clock());
    updater::reset_updater_state_for_tests();
  }

  static std::string file_path() { return "/v2/launcher/gc/file/" + util::sha256_hex(kFileBody); }
  fs::path folder() const { return install_->folder(); }
  fs::path go_file() const { return install_->scratch() / "go"; }
  // The game stays up until the test creates the go-file.
  void game_waits() {
    script_.reset();  // the old one restores the variable as it found it
    script_ = std::make_unique<ScopedEnv>(kTestGameScriptVar, "wait-file " + go_file().string());
  }

  framework::headless::CallResult launch() {
    return launcher_->be().invoke("main", "launch_csgo",
                                  Json{{"request", {{"expectedSteamId", kTestSteamId}}}});
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  size_t hits(const std::string& path) { return service_.hits(path).size(); }
  std::vector<std::string> log_lines() const { return launcher_->log_lines(); }
  size_t logged(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l == line;
    return n;
  }
  // One second of the monitor: waits until it sleeps its tick, then moves on.
  void tick() {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers_due_in(1s, "mv-game-monitor") == 1; }))
        << "the monitor is not sleeping its tick";
    clock_->advance(1s);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  uint32_t started_game(const framework::headless::CallResult& r) {
    EXPECT_TRUE(r.ok) << util::to_compact_json(r.value);
    if (!r.ok || !r.value.is_object()) return 0;
    EXPECT_EQ(r.value["started"], Json(false));
    return r.value["processId"].get<uint32_t>();
  }
  void end_game() {
    std::ofstream(go_file().string()) << "go";
    ASSERT_TRUE(eventually([] { return !game::running_game().has_value(); }));
  }

  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  std::unique_ptr<ReleaseServer> release_;
  FakeService service_{free_loopback_port(), free_loopback_port()};
  std::unique_ptr<HeadlessLauncher> launcher_;
  std::unique_ptr<TestGameInstall> install_;
  // The game's records hold the test's environment: in a folder that goes with the test.
  testsupport::TempDir records_;
  ScopedEnv record_{kTestGameRecordVar, (records_.path() / "record-%p.json").string()};
  std::unique_ptr<ScopedEnv> script_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(LaunchRoad, RequestsComeInOrderAndTheGameStartsAfterThem) {
  game_waits();
  const uint32_t pid = started_game(launch());
  ASSERT_NE(pid, 0u);
  const std::vector<std::string> expected{kTokenPath, kMapListPath, kManifestPath, file_path()};
  auto seen = order();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);  // none of them while the game ran
  EXPECT_EQ(update::sha256_file(folder() / "csgo" / "pak.txt").value_or(""), util::sha256_hex(kFileBody));
  EXPECT_EQ(logged("INFO launch requested"), 1u);
  EXPECT_EQ(logged("INFO game started as process " + std::to_string(pid)), 1u);
  ASSERT_TRUE(game::running_game());
  EXPECT_EQ(game::running_game()->process_id, pid);
  EXPECT_TRUE(fs::exists(session::session_file(folder())));
  // "minimize" is the default after a launch.
  EXPECT_TRUE(launcher_->be().window("main").minimized);
  // The first tick checks the game access.
  tick();
  EXPECT_TRUE(eventually([&] { return hits(kAccessPath) == 1; }));
  end_game();
  tick();
  EXPECT_TRUE(eventually([&] { return logged("INFO the game closed") == 1; }));
}

class LaunchWithRelease : public LaunchRoad {
 protected:
  LaunchWithRelease() : LaunchRoad(true) {}
};

class LaunchWithReleaseNoAutoUpdate : public LaunchRoad {
 protected:
  LaunchWithReleaseNoAutoUpdate() : LaunchRoad(true, false) {}
};

TEST_F(LaunchWithReleaseNoAutoUpdate, APendingUpdateRefusesWithoutAnInstall) {
  // The start-up check finds the update first; a later status is the gate's.
  ASSERT_TRUE(eventually([] {
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    return updater::UPDATER_STATE.state.pending_update.has_value();
  }));
  EXPECT_TRUE(launcher_->be().listen("main", "launcher-update").ok);
  const size_t before = launcher_->be().events("main").size();
  auto r = launch();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Update the launcher to play."));
  EXPECT_EQ(hits(kTokenPath), 0u);
  // The status went out again, and nothing was downloaded.
  EXPECT_TRUE(eventually([&] {
    const auto events = launcher_->be().events("main");
    for (size_t i = before; i < events.size(); ++i)
      if (events[i].event == "launcher-update" && events[i].payload.value("status", "") == "available")
        return true;
    return false;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(release_->hits("/packages/p.exe"), 0);
}

TEST_F(LaunchWithRelease, APendingUpdateWithAutoUpdateRefusesBeforeTheToken) {
  EXPECT_TRUE(launcher_->be().listen("main", "launcher-update").ok);
  auto r = launch();  // autoUpdate is on by default
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Update the launcher to play."));
  EXPECT_EQ(logged("WARN Update the launcher to play."), 1u);
  EXPECT_EQ(hits(kTokenPath), 0u);
  EXPECT_TRUE(order().empty());
  // The status went out again and the install was started in the background.
  EXPECT_TRUE(launcher_->be().wait_event("main", "launcher-update").has_value());
  EXPECT_TRUE(release_->wait_hits("/packages/p.exe", 1, 10s));
  EXPECT_FALSE(game::GAME_RUNNING.load());
}

TEST_F(LaunchRoad, ALaunchWhileTheGameRunsEndsAtTheFont) {
  game_waits();
  ASSERT_NE(started_game(launch()), 0u);
  auto second = launch();
  ASSERT_FALSE(second.ok);
  EXPECT_EQ(second.value, Json("Close CS:GO before applying a game font."));
  EXPECT_EQ(logged("WARN Close CS:GO before applying a game font."), 1u);
  // It ran through the file check first.
  EXPECT_EQ(hits(kTokenPath), 2u);
  EXPECT_EQ(hits(kManifestPath), 2u);
  EXPECT_EQ(hits(file_path()), 1u);
}

TEST_F(LaunchRoad, TheGateChecksAgainAt300WholeSeconds) {
  // This launcher has no updater key: every check fails with its WARN line
  // before any request, which tells a check from none.
  const std::string failed_check = "WARN launcher update check failed: ";
  auto checks = [&] {
    size_t n = 0;
    for (const auto& l : log_lines()) n += l.starts_with(failed_check);
    return n;
  };
  // The auto-update thread's check at start-up comes first.
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }));
  struct Case {
    std::chrono::milliseconds age;
    size_t checks;
  };
  for (const Case c : {Case{299s + 999ms, 0}, Case{300s, 1}}) {
    SCOPED_TRACE(c.age.count());
    const size_t before = checks();
    {
      std::lock_guard lock(updater::UPDATER_STATE.mutex);
      updater::UPDATER_STATE.state.last_check = clock_->now() - c.age;
    }
    // The manifest is refused, so each launch ends before the game starts.
    service_.answer("GET", kManifestPath, {.status = 500, .body = ""});
    EXPECT_FALSE(launch().ok);
    EXPECT_EQ(checks() - before, c.checks);
  }
  EXPECT_EQ(hits(kTokenPath), 2u);
}

TEST_F(LaunchRoad, NoPublishedListStartsWithoutAFileCheck) {
  service_.answer("GET", kManifestPath, {.status = 404, .body = ""});
  game_waits();
  ASSERT_NE(started_game(launch()), 0u);
  EXPECT_EQ(logged("WARN no game file list is published, starting without a file check"), 1u);
  EXPECT_EQ(hits(file_path()), 0u);
  EXPECT_FALSE(fs::exists(folder() / "csgo" / "pak.txt"));
}

TEST_F(LaunchRoad, NoGameFolderEndsInTheGameStartsSentence) {
  fs::remove_all(install_->steam().steam_dir());
  auto r = launch();
  ASSERT_FALSE(r.ok);
  const std::string sentence = game::LaunchError{game::LaunchErrorKind::SteamNotFound}.display();
  EXPECT_EQ(r.value, Json(sentence));
  EXPECT_EQ(logged("ERROR launch failed: " + sentence), 1u);
  EXPECT_EQ(hits(kTokenPath), 1u);
  EXPECT_EQ(hits(kMapListPath), 0u);
  EXPECT_EQ(hits(kManifestPath), 0u);
  EXPECT_FALSE(game::GAME_RUNNING.load());
}

TEST_F(LaunchRoad, ABanEndsTheGameRemovesTheSessionAndTellsThePlayer) {
  service_.answer("GET", kAccessPath, {.status = 403, .body = R"({"code":"game_banned"})"});
  game_waits();
  ASSERT_NE(started_game(launch()), 0u);
  ASSERT_TRUE(fs::exists(session::session_file(folder())));
  tick();
  auto box = launcher_->be().wait_message_box(1, 10s);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->owner, "");
  EXPECT_EQ(box->title, "MAVREN · ORMOLIND");
  EXPECT_EQ(
      box->text,
      "ORMOLIND closed CS:GO because Your game access is banned. Open a ticket in the Discord server to "
      "appeal..\n\nRemove the change and start the game from the launcher again.");
  EXPECT_EQ(box->flags, 0x40010u | framework::mb::SETFOREGROUND);
  EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  EXPECT_FALSE(fs::exists(session::session_file(folder())));
  EXPECT_EQ(hits(kMapListPath), 1u);  // only the one before the start
}

TEST_F(LaunchRoad, A130SecondGameGetsExactlyOneMapSync) {
  game_waits();
  ASSERT_NE(started_game(launch()), 0u);
  ASSERT_EQ(hits(kMapListPath), 1u);
  ticks(119);
  EXPECT_EQ(hits(kMapListPath), 1u);
  tick();  // 120 s
  EXPECT_TRUE(eventually([&] { return hits(kMapListPath) == 2; }));
  ticks(10);
  // The access check ran every 30 s: at 1, 31, 61, 91 and 121 s.
  EXPECT_EQ(hits(kAccessPath), 5u);
  EXPECT_EQ(hits(kMapListPath), 2u);
}

// A map sync that fails never stops the launch or the game: before the start
// and during play its sentence only reaches the log, each behind its own words.
TEST_F(LaunchRoad, FailedMapSyncsAreLoggedBeforeTheLaunchAndWhilePlaying) {
  service_.answer("GET", kMapListPath, {.body = R"({"maps":[]})"});
  game_waits();
  ASSERT_NE(started_game(launch()), 0u);
  EXPECT_EQ(logged("WARN workshop sync before launch: The workshop map list is invalid"), 1u);
  EXPECT_EQ(logged("WARN workshop sync while playing: The workshop map list is invalid"), 0u);
  ticks(120);
  EXPECT_TRUE(eventually(
      [&] { return logged("WARN workshop sync while playing: The workshop map list is invalid") == 1; }));
  EXPECT_EQ(logged("WARN workshop sync before launch: The workshop map list is invalid"), 1u);
  ASSERT_TRUE(game::running_game());
}

TEST_F(LaunchRoad, AnEarlyExitSwitchesOurGraphicsFixOff) {
  struct Case {
    int seconds;
    bool notice;
  };
  for (const Case c : {Case{5, true}, Case{25, false}}) {
    SCOPED_TRACE(c.seconds);
    fs::remove(go_file());
    fs::remove(launcher_->log_dir() / "dxvk-failed");
    game_waits();
    ASSERT_NE(started_game(launch()), 0u);
    // The fix in place as the preparation would have put it.
    fs::create_directories(folder() / "bin");
    std::ofstream(folder() / "bin" / "d3d9.dll", std::ios::binary)
        << update::decompress_embedded_dxvk().value();
    const size_t boxes = launcher_->be().message_boxes().size();
    const size_t closed = logged("INFO the game closed");
    ticks(c.seconds - 1);
    end_game();
    tick();
    ASSERT_TRUE(eventually([&] { return logged("INFO the game closed") > closed; }));
    if (c.notice) {
      auto box = launcher_->be().wait_message_box(boxes + 1, 10s);
      ASSERT_TRUE(box);
      EXPECT_EQ(box->title, "MAVREN");
      EXPECT_EQ(
          box->text,
          "CS:GO closed right after starting, so the launcher switched off the AMD graphics fix on this "
          "PC.\n\nPress Play again.");
      EXPECT_EQ(box->flags, 0x40030u | framework::mb::SETFOREGROUND);
      EXPECT_TRUE(fs::exists(launcher_->log_dir() / "dxvk-failed"));
      EXPECT_FALSE(fs::exists(folder() / "bin" / "d3d9.dll"));
    } else {
      // Nothing at 25 s: give a wrongly shown box its chance first.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(launcher_->be().message_boxes().size(), boxes);
      EXPECT_FALSE(fs::exists(launcher_->log_dir() / "dxvk-failed"));
      EXPECT_TRUE(fs::exists(folder() / "bin" / "d3d9.dll"));
    }
    ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  }
}

// "tray" hides the window while a tray host shows the icon; without one the
// window could not come back while the game runs, so it is minimised.
TEST_F(LaunchRoad, AfterLaunchTrayHidesTheWindowOrMinimisesItAndStayLeavesIt) {
  struct Case {
    std::string after;
    bool tray_host;
    bool visible, minimized;
  };
  for (const Case& c : std::vector<Case>{
           {"tray", true, false, false}, {"tray", false, true, true}, {"stay", true, true, false}}) {
    SCOPED_TRACE(c.after + (c.tray_host ? "" : ", no tray host"));
    fs::remove(go_file());
    launcher_->be().set_tray_host(c.tray_host);
    auto saved = launcher_->be().invoke(
        "main", "save_launcher_settings",
        Json{{"request", {{"settings", {{"afterLaunch", c.after}}}, {"startWithWindows", false}}}});
    ASSERT_TRUE(saved.ok) << util::to_compact_json(saved.value);
    ASSERT_TRUE(launcher_->app().get_window("main")->show());
    ASSERT_TRUE(launcher_->app().get_window("main")->unminimize());
    ASSERT_TRUE(launcher_->be().window("main").visible);
    game_waits();
    ASSERT_NE(started_game(launch()), 0u);
    const auto w = launcher_->be().window("main");
    EXPECT_EQ(w.visible, c.visible);
    EXPECT_EQ(w.minimized, c.minimized);
    end_game();
    tick();
    ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  }
}

TEST_F(LaunchRoad, AFreezesLinesAreLoggedAndAskForOneCrashUpload) {
  game_waits();
  const uint32_t pid = started_game(launch());
  ASSERT_NE(pid, 0u);
  // A monitor of its own over the same game, its freeze step on a window
  // table whose game window hangs and a capture that answers at once.
  FakeWindowTable windows;
  windows.set_windows({{7, pid, pid}});
  windows.set_hung(7, true);
  freeze::FreezeStepSystem system;
  system.windows = &windows;
  system.clock = clock_;
  system.log_folder = [this] { return std::optional<fs::path>(launcher_->log_dir()); };
  system.start_thread = [](std::string name, std::function<void(std::stop_token)> body) {
    return platform::start_thread(std::move(name), std::move(body));
  };
  system.collect = [](uint32_t, uint32_t, std::chrono::nanoseconds, const std::optional<fs::path>&, bool) {
    return std::vector<std::string>{"game froze: main thread waits", "game froze: captured"};
  };
  std::mutex uploads_mutex;
  std::vector<std::string> uploads;
  const mavren::FreezeTick freeze_tick = [&](freeze::FreezeWatch& watch, uint32_t id) {
    freeze::run_freeze_tick(watch, id, system, [&](std::string_view reason) {
      std::lock_guard lock(uploads_mutex);
      uploads.emplace_back(reason);
    });
  };
  auto upload_count = [&] {
    std::lock_guard lock(uploads_mutex);
    return uploads.size();
  };
  std::atomic<bool> ended = false;
  auto monitor = platform::start_thread("mv-test-monitor", [&](std::stop_token) {
    mavren::monitor_game(launcher_->app(), mavren::ServiceConfig{.api_url = service_.api_url()}, "game-tok",
                         {}, pid, freeze_tick);
    ended = true;
  });
  ASSERT_TRUE(monitor);
  auto both_tick = [&] {
    ASSERT_TRUE(eventually([&] {
      return clock_->sleepers_due_in(1s, "mv-game-monitor") == 1 &&
             clock_->sleepers_due_in(1s, "mv-test-monitor") == 1;
    }));
    clock_->advance(1s);
  };
  for (int i = 0; i < 40 && upload_count() == 0; ++i) both_tick();
  ASSERT_TRUE(eventually([&] { return logged("WARN game froze: captured") == 1; }));
  EXPECT_EQ(logged("WARN game froze: main thread waits"), 1u);
  windows.set_hung(7, false);
  for (int i = 0; i < 5; ++i) both_tick();
  {
    std::lock_guard lock(uploads_mutex);
    EXPECT_EQ(uploads, std::vector<std::string>{"crash"});
  }
  end_game();
  both_tick();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  monitor->join();
}

}  // namespace
