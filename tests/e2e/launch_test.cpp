// A player presses Play in the real launcher under Xvfb: the site's page signs
// in through the browser and a sign-in link against the fake service, then
// calls launch_csgo; the launch asks for the game token, the map list, the
// game-file list and the one file that is out of date, in that order, then
// starts the test game from a generated Steam folder with its command line,
// folder, environment and events, and the page's heartbeat turns confirmed at
// the game's first report. While the file downloads, the "updating" window is
// on screen and drew its page (a screenshot of it is kept in e2e-shots).
// Then, through the same binary: an fps_max in autoexec.cfg drops the default
// one, the game's exit code reaches the log, two presses at once start one
// game, and a SIGKILL of the launcher takes the game down with it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>

#include "support/browser_sign_in.h"
#include "support/fake_service.h"
#include "support/game_install.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/paths.h"
#include "support/test_game.h"
#include "support/x11_screen.h"
#include "util/json.h"
#include "util/sha256.h"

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
constexpr const char* kMapListPath = "/v2/workshop/mine";
constexpr const char* kManifestPath = "/v2/launcher/gc/manifest";
constexpr const char* kGameToken = "e2e-game-token-7f3a";
const std::string kFileBody = "a game coordinator file the launch installs";

// The first /app load starts the sign-in; the load after the exchange listens
// to the heartbeat and presses Play __CALLS__ times without waiting between presses.
constexpr const char* kPageTemplate =
    R"html(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body><script>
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
  api.listen("launcher-heartbeat", function (e) { report({kind: "heartbeat", value: e.payload}); }).then(
    function () {
      for (var i = 0; i < __CALLS__; i++)
        api.invoke("launch_csgo", {request: {expectedSteamId: "76561198000000001"}}).then(
          function (v) { report({kind: "launched", value: v}); },
          function (e) { report({kind: "launched", error: text(e)}); });
    });
})();
</script></body></html>)html";

std::string play_page(int calls) {
  std::string page = kPageTemplate;
  for (size_t at; (at = page.find("__CALLS__")) != std::string::npos;)
    page.replace(at, 9, std::to_string(calls));
  return page;
}

class LaunchE2E : public ::testing::Test {
 protected:
  LaunchE2E() : service_(configured_site_port(), configured_api_port()) {}

  void SetUp() override {
    ASSERT_TRUE(kOwnLoopback) << "the test needs a network namespace of its own";
    service_.on_hit([this](const FakeService::Hit& hit) {
      if (!hit.path.starts_with("/v2/") || hit.path == "/v2/users/launcher/exchange") return;
      std::lock_guard lock(mutex_);
      order_.push_back(hit.path);
    });
    ASSERT_TRUE(service_.start());
  }

  std::vector<Json> reports(const std::string& kind) {
    std::vector<Json> out;
    for (const auto& text : service_.reports()) {
      auto j = Json::parse(text, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  static std::string file_path() { return "/v2/launcher/gc/file/" + util::sha256_hex(kFileBody); }

  // Signs in through the browser and the sign-in link of a second start.
  void sign_in() {
    ASSERT_TRUE(wait_until(30s, [&] { return !reports("started").empty(); })) << log_dump(user_);
    ASSERT_TRUE(sign_in_through_browser(service_, user_, 'c'));
  }

  // A launch without a game-file list (404) unless the test answers one: the
  // page presses Play `calls` times.
  void answer_plain_launch(int calls) {
    service_.answer("GET", "/app", {.body = play_page(calls), .content_type = "text/html; charset=utf-8"});
    service_.answer("POST", kTokenPath,
                    {.body = std::string(R"({"token":")") + kGameToken +
                             R"(","expires_in":3600,"steam64":"76561198000000001"})"});
    service_.answer("GET", "/v2/launcher/access", {.body = "{}"});
    service_.answer("GET", kMapListPath, {.body = R"({"items":[]})"});
    service_.answer("GET", kManifestPath, {.status = 404, .body = "{}"});
  }
  // The answers of the page's launch_csgo calls once `count` of them came; fewer at the deadline.
  std::vector<Json> wait_launched(size_t count) {
    (void)wait_until(60s, [&] { return reports("launched").size() >= count; });
    return reports("launched");
  }
  // The record of the started game `pid`; none at the deadline.
  static std::optional<GameRecord> wait_record(const TestGameInstall& install, uint32_t pid) {
    std::optional<GameRecord> record;
    (void)wait_until(20s, [&] {
      return (record = read_game_record(install.scratch() / ("record-" + std::to_string(pid) + ".json")))
          .has_value();
    });
    return record;
  }

  // The test game records its start in the install's scratch folder and runs `script`.
  void use_test_game(const TestGameInstall& install, const std::string& script) {
    user_.set_env(kTestGameRecordVar, (install.scratch() / "record-%p.json").string());
    user_.set_env(kTestGameScriptVar, script);
  }
  // Signs in and waits for the page's one Play: the started game's process id,
  // or none with the failure recorded.
  std::optional<uint32_t> sign_in_and_play() {
    sign_in();
    if (HasFatalFailure()) return std::nullopt;
    const auto launched = wait_launched(1);
    if (launched.size() != 1 || !launched[0].contains("value") || !launched[0]["value"].is_object()) {
      ADD_FAILURE() << "Play answered " << Json(launched).dump() << log_dump(user_);
      return std::nullopt;
    }
    return launched[0]["value"]["processId"].get<uint32_t>();
  }

  FakeService service_;
  LauncherUser user_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(LaunchE2E, PlayStartsTheGameAfterItsRequestsAndTheHeartbeatConfirmsIt) {
  TestGameInstall install(user_.registry_file().parent_path());
  const fs::path report_file = install.scratch() / "report", go_file = install.scratch() / "go";
  use_test_game(install,
                "wait-file " + report_file.string() + ";report;wait-file " + go_file.string() + ";exit 0");

  answer_plain_launch(1);
  const Json manifest{
      {"version", "e2e"},
      {"files",
       {Json{
           {"path", "csgo/e2e.txt"}, {"sha256", util::sha256_hex(kFileBody)}, {"size", kFileBody.size()}}}}};
  service_.answer("GET", kManifestPath, {.body = util::to_compact_json(manifest)});
  // The file is held until the test has seen the "updating" window drawn.
  service_.answer("GET", file_path(),
                  {.body = kFileBody, .content_type = "application/octet-stream", .delay = 10min});
  auto x = X11Client::open();
  ASSERT_TRUE(x) << "no X display";

  LauncherProcess launcher(user_);
  sign_in();
  if (HasFatalFailure()) return;

  // The "updating" window: 460 x 260 on screen, drawn with its page's
  // background and white text, while the file is on its way.
  std::optional<TopWindow> updating;
  ASSERT_TRUE(wait_until(30s, [&] {
    for (const auto& w : x->top_level_windows())
      if (w.viewable && w.width == 460 && w.height == 260) updating = w;
    return updating.has_value();
  })) << log_dump(user_);
  EXPECT_EQ(updating->name, "Updating MAVREN");
  const Rect area{updating->x, updating->y, updating->width, updating->height};
  const auto shots = support_bin_dir().parent_path() / "e2e-shots";
  fs::create_directories(shots);
  std::optional<Screenshot> shot;
  const auto drawn = [&](const Screenshot& s) {
    return s.count_near(area, kShellBackground, 8) > size_t(area.width * area.height / 2) &&
           s.count_near(area, Rgb{0xff, 0xff, 0xff}, 16) > 0;
  };
  ASSERT_TRUE(wait_until(60s, [&] {
    shot = Screenshot::take(user_.home() / "screen.ppm", shots / "launch-updating.png");
    return shot && drawn(*shot);
  })) << "the updating window did not draw its page";
  EXPECT_TRUE(service_.hits(file_path()).size() == 1 && !fs::exists(install.folder() / "csgo" / "e2e.txt"));
  // The file is held until the window was seen drawn.
  service_.release_delays();
  ASSERT_TRUE(wait_until(60s, [&] { return !reports("launched").empty(); })) << log_dump(user_);
  const Json launched = reports("launched")[0];
  ASSERT_TRUE(launched.contains("value")) << launched.dump() << log_dump(user_);
  ASSERT_TRUE(launched["value"].is_object()) << launched.dump();
  EXPECT_EQ(launched["value"]["started"], Json(false));
  const uint32_t pid = launched["value"]["processId"].get<uint32_t>();

  // The order of a launch's requests; the game's own come later.
  const std::vector<std::string> expected{kTokenPath, kMapListPath, kManifestPath, file_path()};
  auto seen = order();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(fs::exists(install.folder() / "csgo" / "e2e.txt"));

  // The game's command line, folder, environment and events.
  std::optional<GameRecord> record;
  ASSERT_TRUE(wait_until(20s, [&] {
    return (record = read_game_record(install.scratch() / ("record-" + std::to_string(pid) + ".json")))
        .has_value();
  }));
  EXPECT_EQ(record->argv,
            (std::vector<std::string>{install.exe().string(), "-steam", "-novid", "+fps_max", "0"}));
  EXPECT_EQ(record->cwd, install.folder().string());
  auto env = record->env;
  EXPECT_EQ(env["MAVREN_API_URL"], service_.api_url());
  EXPECT_EQ(env["MAVREN_AUTH_VALUE"], std::string("Bearer ") + kGameToken);
  EXPECT_EQ(env["MAVREN_STEAM_ID"], kTestSteamId);
  const std::regex report_name(R"(Local\\MAVREN\.Ormolind\.[0-9a-f]{32}\.Report)");
  const std::regex stop_name(R"(Local\\MAVREN\.Ormolind\.[0-9a-f]{32}\.Stop)");
  EXPECT_TRUE(std::regex_match(env["MAVREN_ORMOLIND_REPORT_EVENT"], report_name));
  EXPECT_TRUE(std::regex_match(env["MAVREN_ORMOLIND_STOP_EVENT"], stop_name));
  size_t mavren_vars = 0;
  for (const auto& [name, value] : env)
    // Only the launcher's own: the test inherits MAVREN_ settings of the build scripts too.
    mavren_vars += name.starts_with("MAVREN_") && std::getenv(name.c_str()) == nullptr &&
                   !name.starts_with("MAVREN_TEST_GAME_");
  EXPECT_EQ(mavren_vars, 5u);

  // The game's first report confirms it to the page. Before it, a busy
  // machine may already see the heartbeat repeat the unconfirmed state (every 16 s).
  const Json confirmed{{"running", true}, {"confirmed", true}};
  for (const auto& r : reports("heartbeat")) EXPECT_NE(r["value"], confirmed) << r.dump();
  std::ofstream(report_file.string()) << "go";
  ASSERT_TRUE(wait_until(20s, [&] {
    for (const auto& r : reports("heartbeat"))
      if (r["value"] == confirmed) return true;
    return false;
  })) << log_dump(user_);

  // The game ends: the heartbeat turns to not running, the monitor sees it.
  std::ofstream(go_file.string()) << "go";
  const Json ended{{"running", false}, {"confirmed", true}};
  ASSERT_TRUE(wait_until(20s, [&] {
    for (const auto& r : reports("heartbeat"))
      if (r["value"] == ended) return true;
    return false;
  })) << log_dump(user_);
  ASSERT_TRUE(wait_until(20s, [&] {
    for (const auto& l : log_lines(user_))
      if (l.level == "INFO" && l.message == "the game closed") return true;
    return false;
  })) << log_dump(user_);
  const std::string log = log_dump(user_);
  EXPECT_NE(log.find("INFO launch requested"), std::string::npos);
  EXPECT_NE(log.find("INFO game started as process " + std::to_string(pid)), std::string::npos);
  EXPECT_EQ(log.find(kGameToken), std::string::npos);
  EXPECT_TRUE(launcher.running()) << log;
}

// The game's command line and the log line of its exit code, for a start
// through Play with a given autoexec.cfg and exit code.
struct GameStartCase {
  const char* name;
  std::optional<std::string> autoexec;  // csgo/cfg/autoexec.cfg, absent when none
  int exit_code;
  std::vector<std::string> arguments;  // after the game's own path
  friend void PrintTo(const GameStartCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchGameStart : public LaunchE2E, public ::testing::WithParamInterface<GameStartCase> {};

TEST_P(LaunchGameStart, TheGameGetsItsLineAndItsExitCodeIsLogged) {
  const GameStartCase& c = GetParam();
  TestGameInstall install(user_.registry_file().parent_path());
  if (c.autoexec) {
    fs::create_directories(install.folder() / "csgo" / "cfg");
    std::ofstream(install.folder() / "csgo" / "cfg" / "autoexec.cfg", std::ios::binary) << *c.autoexec;
  }
  use_test_game(install, "exit " + std::to_string(c.exit_code));
  answer_plain_launch(1);

  LauncherProcess launcher(user_);
  const auto played = sign_in_and_play();
  if (!played) return;
  const uint32_t pid = *played;

  const auto record = wait_record(install, pid);
  ASSERT_TRUE(record) << log_dump(user_);
  std::vector<std::string> argv{install.exe().string()};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(record->argv, argv);

  const std::string exited = fmt::format("ORMOLIND game process exited with code 0x{:08x}", c.exit_code);
  EXPECT_TRUE(wait_until(20s,
                         [&] {
                           for (const auto& l : log_lines(user_))
                             if (l.level == "INFO" && l.message == exited) return true;
                           return false;
                         }))
      << exited << "\n"
      << log_dump(user_);
  EXPECT_TRUE(launcher.running()) << log_dump(user_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchGameStart,
    ::testing::Values(
        GameStartCase{"NoAutoexecExit3", std::nullopt, 3, {"-steam", "-novid", "+fps_max", "0"}},
        GameStartCase{"AutoexecFpsMaxUpperCase", "FPS_MAX 120\n", 0, {"-steam", "-novid"}},
        GameStartCase{"AutoexecWithoutFpsMax", "bind x jump\n", 0, {"-steam", "-novid", "+fps_max", "0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two presses of Play at once start one game; the other press is refused.
TEST_F(LaunchE2E, TwoPlaysAtOnceStartOneGame) {
  TestGameInstall install(user_.registry_file().parent_path());
  const fs::path go_file = install.scratch() / "go";
  // The game stays up until both answers are in, so the second press meets a running game.
  use_test_game(install, "wait-file " + go_file.string() + ";exit 0");
  answer_plain_launch(2);

  LauncherProcess launcher(user_);
  sign_in();
  if (HasFatalFailure()) return;
  const auto launched = wait_launched(2);
  ASSERT_EQ(launched.size(), 2u) << log_dump(user_);

  // Both calls prepare on runtime workers of their own (token, map list, file
  // list, font) and only then start. Where the refused call stands when the
  // other one claims the game decides its sentence: still before the font step
  // ("Close CS:GO ..."), past it but before launch_game's first check ("already
  // running"), or past that check and losing the claim itself ("already starting
  // or running"). The claim guarantees one game; it does not pick the sentence.
  const std::set<std::string> refusals{"Close CS:GO before applying a game font.",
                                       "MAVREN is already running",
                                       "MAVREN could not be started: MAVREN is already starting or running"};
  std::optional<uint32_t> pid;
  size_t refused = 0;
  for (const auto& answer : launched) {
    if (answer.contains("value") && answer["value"].is_object()) {
      pid = answer["value"]["processId"].get<uint32_t>();
    } else {
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_TRUE(refusals.contains(answer["error"].get<std::string>())) << answer.dump();
      ++refused;
    }
  }
  ASSERT_TRUE(pid) << launched[0].dump() << launched[1].dump() << log_dump(user_);
  EXPECT_EQ(refused, 1u);

  // A refused call answers before it could spawn, so with both answers in no
  // second game can still come.
  ASSERT_TRUE(wait_record(install, *pid)) << log_dump(user_);
  EXPECT_EQ(read_game_records(install.scratch()).size(), 1u);
  EXPECT_TRUE(process_alive(static_cast<pid_t>(*pid)));
  EXPECT_EQ(count_log_messages(user_, "game started as process " + std::to_string(*pid)), 1u);
  std::ofstream(go_file.string()) << "go";
  EXPECT_TRUE(wait_process_gone(static_cast<pid_t>(*pid), 20s));
}

// The game is tied to the launcher's life: SIGKILL leaves it no time to clean up.
TEST_F(LaunchE2E, SigkillOfTheLauncherEndsTheGameWithinASecond) {
  TestGameInstall install(user_.registry_file().parent_path());
  use_test_game(install, "wait-file " + (install.scratch() / "never").string() + ";exit 0");
  answer_plain_launch(1);

  LauncherProcess launcher(user_);
  const auto played = sign_in_and_play();
  if (!played) return;
  const auto pid = static_cast<pid_t>(*played);
  ASSERT_TRUE(wait_record(install, static_cast<uint32_t>(pid))) << log_dump(user_);
  ASSERT_TRUE(process_alive(pid));

  launcher.send_signal(SIGKILL);
  EXPECT_TRUE(wait_process_gone(pid, 1000ms)) << "the game outlived the launcher by a second";
  EXPECT_TRUE(launcher.wait_exit(5s));
}

}  // namespace
