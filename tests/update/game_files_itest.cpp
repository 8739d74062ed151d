// The game-file update against the fake service over loopback, in a headless
// application: the list and its status codes, the plan over real files, the
// downloads into the game folder, the window "updating" and the two events,
// and the failure road with its delayed close on the manual clock.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "framework/clock.h"
#include "support/game_files_app.h"
#include "support/paths.h"
#include "support/test_game.h"
#include "update/game_files.h"
#include "update/service.h"
#include "util/sha256.h"

// The test process's own environment, which RunningGame copies into its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::FakeService;
using util::Json;

using testsupport::read_whole_file;
using testsupport::write_file;

// A list entry that is true for body. Tests that need a lie change its digest or size afterwards.
Json entry(const std::string& path, const std::string& body) {
  return Json{{"path", path}, {"sha256", util::sha256_hex(body)}, {"size", body.size()}};
}

// Compares whole lines, so an expected text must include its level and match to the last
// character.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test has its own headless application and fake service, and a manual clock that moves only
// when the test advances it. The usual order is to put files into the game folder, serve the list
// and the contents, run update_once(), then compare the requests, events, log lines and files.
class GameFiles : public ::testing::Test {
 protected:
  void SetUp() override { framework::set_clock(clock_); }
  // The application goes first, while the manual clock is still in force, and only then does the
  // real clock return.
  void TearDown() override {
    app_.reset();
    framework::set_clock(framework::real_clock());
  }

  // A failed fetch marks the test as failed and gives an empty list, so the caller carries on
  // without a check of its own. An answer that there is no list also gives an empty one.
  update::Manifest fetch_manifest() {
    auto list = update::fetch_game_file_list(app_->config(), "tok-1");
    EXPECT_TRUE(list) << list.error().log_text();
    if (!list || !std::holds_alternative<update::Manifest>(*list)) return {};
    return std::get<update::Manifest>(*list);
  }

  // Runs the whole road once: the list, the plan and, for a plan, the install.
  util::Result<void> update_once() {
    auto plan = update::plan_game_file_update(app_->game(), fetch_manifest());
    // Nothing to install counts as success, so a test that cares must also look at the requests or
    // the events.
    if (!plan) return {};
    return update::install_game_files(app_->app(), app_->config(), app_->game(), "tok-1", *plan);
  }

  // After a failure the window closes 6 s later on the clock, not before.
  void expect_window_closes_after_six_seconds() {
    // The close has to be asleep on the clock before time moves. If the clock advanced earlier,
    // the six seconds would be counted from the later time.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s));
    EXPECT_TRUE(app_->be().window("updating").exists);
    // 5999 ms leave the window open and the one millisecond after it reaches 6000, which pins the
    // delay from both sides.
    clock_->advance(5999ms);
    EXPECT_TRUE(app_->be().window("updating").exists);
    clock_->advance(1ms);
    // The sleeper wakes on another thread, so the window may vanish a little after the advance.
    // This wait uses real time, as the manual clock stands still.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         app_->be().window("updating").exists && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(app_->be().window("updating").exists);
  }

  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  std::unique_ptr<testsupport::GameFilesApp> app_ = std::make_unique<testsupport::GameFilesApp>();
};

TEST_F(GameFiles, CurrentMissingAndStaleFilesGiveTwoDownloadsWithPairedEvents) {
  // Three kinds of file: one that matches the list, one that is absent, and one with old content
  // whose replacement is 300000 bytes long.
  const std::string current = "current content", missing = "missing content", fresh(300000, 'n');
  write_file(app_->game() / "csgo/current.txt", current);
  write_file(app_->game() / "csgo/bin/stale.dll", "old stale content");
  // The list carries a field the launcher does not know, which must be ignored, and one path with
  // backslashes, which must land in the same folders as one with slashes.
  app_->serve_manifest(Json{{"version", "v7"},
                            {"extra", {1, 2}},
                            {"files",
                             {entry("csgo/current.txt", current), entry("csgo\\new\\missing.txt", missing),
                              entry("csgo/bin/stale.dll", fresh)}}});
  // Only the two outdated files are served; the current one must not be asked for.
  app_->serve_file(missing);
  app_->serve_file(fresh);

  ASSERT_TRUE(update_once());

  // The requests follow the order of the list, and the current file is missing from them.
  EXPECT_EQ(app_->file_requests(),
            (std::vector<std::string>{util::sha256_hex(missing), util::sha256_hex(fresh)}));
  for (const auto& r : app_->requests())
    if (r.path.starts_with("/v2/launcher/gc/file/")) {
      // The window has to be open before the first download begins and stay open through the last.
      EXPECT_TRUE(r.window_open) << r.path;
    }
  // After a success the window closes at once; the six-second delay belongs to failures.
  EXPECT_FALSE(app_->be().window("updating").exists);
  const auto hits = app_->service().hits("/v2/launcher/gc/file/" + util::sha256_hex(fresh));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].headers.at("authorization"), "Bearer tok-1");
  EXPECT_EQ(hits[0].headers.count("x-mavren-launcher-key"), 1u);

  EXPECT_EQ(read_whole_file(app_->game() / "csgo/new/missing.txt"), missing);
  EXPECT_EQ(read_whole_file(app_->game() / "csgo/bin/stale.dll"), fresh);
  // New content is first written beside the target and the old file is moved aside, both under the
  // target's name with another extension. Neither may remain after the swap.
  for (const char* leftover : {"csgo/new/missing.mavrenold", "csgo/new/missing.mavrennew",
                               "csgo/bin/stale.mavrenold", "csgo/bin/stale.mavrennew"})
    EXPECT_FALSE(fs::exists(app_->game() / leftover)) << leftover;

  // Only files to install count: 15 + 300000 = 300015 bytes, and a total of 2 files, not 3.
  const uint64_t total = missing.size() + fresh.size();
  auto ev = [&](const char* file, int completed, uint64_t done) {
    return Json{{"version", "v7"}, {"file", file},       {"completed", completed},
                {"total", 2},      {"bytes_done", done}, {"bytes_total", total}};
  };
  // Each file gives one event before its download and one after it is installed. The second file
  // starts with the figures the first one ended with: 1 completed and 15 bytes done.
  EXPECT_EQ(
      app_->events(update::PROGRESS_EVENT),
      (std::vector<Json>{ev("csgo\\new\\missing.txt", 0, 0), ev("csgo\\new\\missing.txt", 1, missing.size()),
                         ev("csgo/bin/stale.dll", 1, missing.size()), ev("csgo/bin/stale.dll", 2, total)}));
  EXPECT_TRUE(app_->events(update::FAILED_EVENT).empty());
  const auto lines = app_->log_lines();
  EXPECT_TRUE(contains(lines, "INFO game files v7: 2 to install (" + std::to_string(total) + " bytes)"));
  EXPECT_TRUE(contains(lines, "INFO installed csgo\\new\\missing.txt"));
  EXPECT_TRUE(contains(lines, "INFO installed csgo/bin/stale.dll"));

  // Everything current now: no plan, no window, no event, no line.
  app_->service().clear_hits();
  // The digests of the installed files now match the list, so planning again finds nothing to do.
  EXPECT_FALSE(update::plan_game_file_update(app_->game(), fetch_manifest()));
}

TEST_F(GameFiles, PathsOutsideTheGameFolderAreNeverRequested) {
  const std::string body = "x";
  Json files = Json::array();
  // Covers climbing out at the front and in the middle, rooted, drive and share paths, dot parts,
  // an empty path, and one of 257 characters. Each is dropped on its own, without failing the
  // update.
  for (const std::string& bad : std::vector<std::string>{
           "../x", "/x", "C:x", ".\\x", "a/../../x", "\\\\host\\share\\x", "", "./x", std::string(257, 'a')})
    files.push_back(entry(bad, body));
  app_->serve_manifest(Json{{"files", files}});
  // The content is served on purpose: if a path slipped through, its download would succeed and
  // the checks below would see it.
  app_->serve_file(body);
  ASSERT_TRUE(update_once());
  EXPECT_TRUE(app_->file_requests().empty());
  EXPECT_TRUE(app_->events(update::PROGRESS_EVENT).empty());
  EXPECT_FALSE(fs::exists(app_->home() / "x"));
  EXPECT_TRUE(fs::is_empty(app_->game()));
}

TEST_F(GameFiles, ABadDigestLeavesTheTargetAndClosesTheWindowSixSecondsLater) {
  write_file(app_->game() / "csgo/pak.vpk", "old");
  Json e = entry("csgo/pak.vpk", "listed content");
  app_->serve_manifest(Json{{"version", "v1"}, {"files", {e}}});
  // The service answers under the listed digest but with other bytes, so the download itself
  // succeeds and only the check of its content can fail.
  FakeService::Answer wrong;
  wrong.body = "other content";
  app_->service().answer("GET", "/v2/launcher/gc/file/" + e["sha256"].get<std::string>(), wrong);

  auto done = update_once();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "csgo/pak.vpk failed its integrity check.");
  // The content is checked before the swap, so a bad download never touches the installed file.
  EXPECT_EQ(read_whole_file(app_->game() / "csgo/pak.vpk"), "old");
  EXPECT_FALSE(fs::exists(app_->game() / "csgo/pak.mavrennew"));
  EXPECT_EQ(app_->events(update::FAILED_EVENT),
            std::vector<Json>{Json("csgo/pak.vpk failed its integrity check.")});
  // Just the event from before the download; the one for a finished file must not follow.
  EXPECT_EQ(app_->events(update::PROGRESS_EVENT).size(), 1u);
  EXPECT_TRUE(
      contains(app_->log_lines(), "ERROR game file update failed: csgo/pak.vpk failed its integrity check."));
  // The update has already returned its error by now; the window stays open on its own for the
  // rest of the delay.
  expect_window_closes_after_six_seconds();
}

// The listed size feeds only the progress figures: a file longer or shorter
// than listed installs when its digest matches.
TEST_F(GameFiles, ASizeOtherThanListedInstallsWhenTheDigestMatches) {
  const std::string longer = "longer than listed", shorter = "short";
  Json a = entry("csgo/a.txt", longer), b = entry("csgo/b.txt", shorter);
  // The real lengths are 18 and 5 bytes, so one file is longer than listed and the other shorter.
  a["size"] = 3;
  b["size"] = 4000;
  app_->serve_manifest(Json{{"version", "v1"}, {"files", {a, b}}});
  app_->serve_file(longer);
  app_->serve_file(shorter);

  ASSERT_TRUE(update_once());
  EXPECT_EQ(read_whole_file(app_->game() / "csgo/a.txt"), longer);
  EXPECT_EQ(read_whole_file(app_->game() / "csgo/b.txt"), shorter);
  const auto progress = app_->events(update::PROGRESS_EVENT);
  ASSERT_EQ(progress.size(), 4u);
  // The figures add up the listed sizes, 3 and then 3 + 4000 = 4003, so the progress still ends
  // exactly at its total.
  EXPECT_EQ(progress[1]["bytes_done"], 3);
  EXPECT_EQ(progress[3]["bytes_done"], 4003);
  EXPECT_EQ(progress[3]["bytes_total"], 4003);
  EXPECT_TRUE(app_->events(update::FAILED_EVENT).empty());
}

TEST_F(GameFiles, FailuresOfOneFileEndTheUpdateWithTheirSentence) {
  // The folder a link in the last case points to; it must still be empty after every case.
  testsupport::TempDir elsewhere;
  struct Case {
    const char* name;
    // Runs before the list is served, so a case can change the entry as well as what the service
    // answers.
    std::function<void(testsupport::GameFilesApp&, Json&)> arrange;
    std::string sentence;
    std::string warn;  // a WARN line before the ERROR one; empty for none
    // False for cases that must fail before anything is asked of the service.
    bool requested = true;
  };
  const std::vector<Case> cases{
      {"status 404",
       [](auto& app, Json& e) {
         // For a single file a 404 is a failure, unlike the 404 for the list itself, which means
         // there is none.
         FakeService::Answer a;
         a.status = 404;
         app.service().answer("GET", "/v2/launcher/gc/file/" + e["sha256"].get<std::string>(), a);
       },
       "Could not download maps/a.bsp.", "WARN maps/a.bsp download answered 404 Not Found"},
      {"status 599",
       [](auto& app, Json& e) {
         // A status without a standard reason text still has to give a readable warning.
         FakeService::Answer a;
         a.status = 599;
         app.service().answer("GET", "/v2/launcher/gc/file/" + e["sha256"].get<std::string>(), a);
       },
       "Could not download maps/a.bsp.", "WARN maps/a.bsp download answered 599 <unknown status code>"},
      {"cut short",
       [](auto& app, Json& e) {
         FakeService::Answer a;
         // Three bytes arrive of the six announced, so the transfer counts as a failed download
         // and the digest is not reached.
         a.body = "lis";
         a.announced_length = 6;
         app.service().answer("GET", "/v2/launcher/gc/file/" + e["sha256"].get<std::string>(), a);
       },
       "Could not download maps/a.bsp.", ""},
      {"upper-case digest",
       [](auto&, Json& e) {
         // Listed digests must be lower-case hex. This one is refused without a request although
         // it names the same content, and so is the text in the next case, which would otherwise
         // end up in the request's path.
         std::string d = e["sha256"];
         std::transform(d.begin(), d.end(), d.begin(), ::toupper);
         e["sha256"] = d;
       },
       "maps/a.bsp failed its integrity check.", "", false},
      {"digest that is no digest", [](auto&, Json& e) { e["sha256"] = "../../v2/users/launcher/game-token"; },
       "maps/a.bsp failed its integrity check.", "", false},
      {"folder in the way",
       [](auto& app, Json&) {
         // A plain file named maps keeps the folder from being created. The content is served, so
         // a missing download cannot be the cause.
         write_file(app.game() / "maps", "a file where the folder goes");
         app.serve_file("listed");
       },
       "Could not write maps/a.bsp.", "", false},
      // A link inside the game folder never carries a game file elsewhere.
      {"a link inside the game folder",
       [&](auto& app, Json&) {
         // Following this link would write a.bsp into the other folder. The update must refuse
         // before it downloads.
         fs::create_directory_symlink(elsewhere.path(), app.game() / "maps");
         app.serve_file("listed");
       },
       "Could not write maps/a.bsp.", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();  // its log goes before the next one's starts
    app_ = std::make_unique<testsupport::GameFilesApp>();
    Json e = entry("maps/a.bsp", "listed");
    // Has to come before the list is served, because the list takes the entry as the case left it.
    c.arrange(*app_, e);
    app_->serve_manifest(Json{{"files", {e}}});
    auto done = update_once();
    ASSERT_FALSE(done);
    const std::string& sentence = c.sentence;
    EXPECT_EQ(done.error().message, sentence);
    // The count tells a refusal before the download from a failure during it; a failed download is
    // not tried again.
    EXPECT_EQ(app_->file_requests().size(), c.requested ? 1u : 0u);
    EXPECT_EQ(app_->events(update::FAILED_EVENT), std::vector<Json>{Json(sentence)});
    const auto lines = app_->log_lines();
    EXPECT_TRUE(contains(lines, "ERROR game file update failed: " + sentence));
    if (!c.warn.empty()) {
      EXPECT_TRUE(contains(lines, c.warn));
    }
    EXPECT_FALSE(fs::exists(app_->game() / "maps/a.bsp"));
    EXPECT_FALSE(fs::exists(app_->game() / "maps/a.mavrennew"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Each failure takes the same delayed close, whichever step it came from.
    expect_window_closes_after_six_seconds();
  }
}

// The test game holds the file in use until it is killed.
class RunningGame {
 public:
  explicit RunningGame(const fs::path& file, const fs::path& ready) {
    const std::string bin = testsupport::test_game_binary().string();
    // The script's steps run in order, so once the ready file exists the game already holds the
    // target.
    std::vector<std::string> env{std::string(testsupport::kTestGameScriptVar) + "=use " + file.string() +
                                 ";touch " + ready.string() + ";wait-signal"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers are taken only after the last string is added, since a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    // posix_spawn finds the end of both lists by a null pointer.
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), nullptr};
    // A failed start is kept as 0, which started() reports and the destructor relies on.
    if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    // Waits up to 30 s of real time for the ready file. Running out of time is not reported here,
    // so the test checks for the file itself.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         pid_ && !fs::exists(ready) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
  }
  ~RunningGame() {
    // Must return here: kill with process id 0 would signal the test's own process group. A real
    // child is killed and then waited for, so it is gone when the destructor returns.
    if (!pid_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ != 0; }

 private:
  pid_t pid_ = 0;
};

TEST_F(GameFiles, AFileTheGameHasInUseFailsAfterItsRetries) {
  const fs::path target = app_->game() / "csgo/bin/client.dll";
  write_file(target, "old client");
  RunningGame game(target, app_->home() / "game-ready");
  ASSERT_TRUE(game.started());
  ASSERT_TRUE(fs::exists(app_->home() / "game-ready"));
  const std::string fresh = "new client";
  app_->serve_manifest(Json{{"files", {entry("csgo/bin/client.dll", fresh)}}});
  app_->serve_file(fresh);

  // The update sleeps on the manual clock between its attempts, so it runs on another thread while
  // this one moves the time.
  auto result = std::async(std::launch::async, [&] { return update_once(); });
  // Ten more attempts, each after 500 ms on the clock; none before its time.
  for (int retry = 0; retry < update::SWAP_RETRIES; ++retry) {
    // Advancing before the update sleeps would waste the step, and the next pause would begin too
    // late.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 10s)) << "retry " << retry;
    // Still unfinished, so a failed attempt has led to another pause and not to the error.
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    clock_->advance(update::SWAP_RETRY_PAUSE);
  }
  // After the last pause comes one final attempt and no further sleep, so the result arrives
  // without moving the clock.
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  auto done = result.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "csgo/bin/client.dll is in use. Close the game and try again.");
  // Neither the old file nor its folder shows a trace of the attempts: the new content and any
  // moved copy are gone.
  EXPECT_EQ(read_whole_file(target), "old client");
  EXPECT_FALSE(fs::exists(app_->game() / "csgo/bin/client.mavrennew"));
  EXPECT_FALSE(fs::exists(app_->game() / "csgo/bin/client.mavrenold"));
  EXPECT_EQ(app_->events(update::FAILED_EVENT),
            std::vector<Json>{Json("csgo/bin/client.dll is in use. Close the game and try again.")});
  expect_window_closes_after_six_seconds();
}

TEST_F(GameFiles, ListStatusesAndBodies) {
  struct Case {
    int status;
    std::string body;
    std::string sentence;  // empty: a list (or none for 404)
    std::string warn;
  };
  // 401 and 426 have sentences of their own, and the other bad statuses share one and leave a
  // warning. Even a 201 with a readable body is refused, and a redirect is not followed. A 200
  // fails on repeated keys, wrong types, a negative size or text after the end, while the array
  // form in the last row is read by position, its first element being the version.
  const std::vector<Case> cases{
      {401, "", "Sign in again to start the game.", ""},
      {426, "", "Update the launcher to keep playing.", ""},
      {500, "", "The game files could not be checked. Try again.", "WARN game file list answered 500"},
      {201, "{}", "The game files could not be checked. Try again.", "WARN game file list answered 201"},
      {302, "", "The game files could not be checked. Try again.", "WARN game file list answered 302"},
      {200, "{\"files\":[],\"files\":[]}", "The game file list could not be read.", ""},
      {200, "{\"version\":1}", "The game file list could not be read.", ""},
      {200, "{\"files\":[{\"path\":\"a\",\"sha256\":\"b\",\"size\":-1}]}",
       "The game file list could not be read.", ""},
      {200, "{} x", "The game file list could not be read.", ""},
      {200, "{\"files\":[\"" + std::string(5 * 1024 * 1024, 'a') + "\"]}",
       "The game file list could not be read.", ""},
      {200, "[\"v2\"]", "", ""},
  };
  for (const auto& c : cases) {
    // The body is cut to 40 characters because one of them is over 5 MiB long.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    FakeService::Answer a;
    a.status = c.status;
    a.body = c.body;
    app_->service().answer("GET", "/v2/launcher/gc/manifest", a);
    auto list = update::fetch_game_file_list(app_->config(), "tok");
    if (c.sentence.empty()) {
      ASSERT_TRUE(list) << list.error().log_text();
      ASSERT_TRUE(std::holds_alternative<update::Manifest>(*list));
      EXPECT_EQ(std::get<update::Manifest>(*list).version, "v2");
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, c.sentence);
    }
    if (!c.warn.empty()) {
      EXPECT_TRUE(contains(app_->log_lines(), c.warn));
    }
  }
  FakeService::Answer none;
  none.status = 404;
  app_->service().answer("GET", "/v2/launcher/gc/manifest", none);
  auto list = update::fetch_game_file_list(app_->config(), "tok");
  ASSERT_TRUE(list);
  EXPECT_TRUE(std::holds_alternative<update::NoGameFileList>(*list));
  // Having no list is a normal answer, so it must not leave a line in the log.
  for (const auto& line : app_->log_lines()) EXPECT_EQ(line.find("404"), std::string::npos) << line;

  // With the service gone no status arrives at all, and the player gets the same sentence as for a
  // bad one.
  app_->service().stop();
  list = update::fetch_game_file_list(app_->config(), "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "The game files could not be checked. Try again.");
}

// A 200 whose body is still coming when the client's time-out ends did not
// complete: the list was not checked, not unreadable. The service client's
// 120 s are shortened to 1 s here.
TEST_F(GameFiles, AListBodyOverTheTimeOutIsAListNotChecked) {
  FakeService::Answer slow;
  // A complete, valid list of 52 bytes, so only the time can make it fail. At one byte every 100
  // ms it takes about five seconds, well past the one second allowed below.
  slow.body = "{\"files\":[]" + std::string(40, ' ') + "}";
  slow.drip_piece = 1;
  slow.drip_gap = 100ms;
  app_->service().answer("GET", "/v2/launcher/gc/manifest", slow);
  auto service = update::build_service_client(app_->config());
  ASSERT_TRUE(service);
  // Starts from the real client's options and changes only the time-out, so everything else
  // behaves as in the launcher.
  net::ClientOptions quick = service->options();
  EXPECT_EQ(quick.total_timeout, std::chrono::seconds(120));
  quick.total_timeout = 1s;
  auto client = net::Client::build(quick);
  ASSERT_TRUE(client);
  auto list = update::fetch_game_file_list(*client, app_->config().api_url, "tok");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "The game files could not be checked. Try again.");
}

TEST_F(GameFiles, ASecondWindowIsRefusedWithTheFrameworksText) {
  // Takes the label the update wants for its own window and keeps it for the whole test.
  auto first = app_->app().create_window(update::update_window_config());
  ASSERT_TRUE(first);
  // Built by hand, so no list is fetched and the refused window is the first thing that can go
  // wrong.
  update::GameFileUpdatePlan plan{"v", {{"a", std::string(64, 'a'), 1}}, 1};
  auto done = update::install_game_files(app_->app(), app_->config(), app_->game(), "tok", plan);
  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().message.empty());
  // The window comes before all else: when it is refused nothing is downloaded, no event is sent
  // and no failure is logged, so the caller has only the returned error.
  EXPECT_TRUE(app_->file_requests().empty());
  EXPECT_TRUE(app_->events(update::PROGRESS_EVENT).empty());
  EXPECT_TRUE(app_->events(update::FAILED_EVENT).empty());
  for (const auto& line : app_->log_lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

TEST_F(GameFiles, TheWindowHasItsAttributes) {
  const auto w = update::update_window_config();
  // The other tests look the window up by this label, and a second window with it is refused.
  EXPECT_EQ(w.label, "updating");
  EXPECT_EQ(w.url, "updating.html");
  EXPECT_EQ(w.title, "Updating MAVREN");
  EXPECT_EQ(w.width, 460);
  EXPECT_EQ(w.height, 260);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.center);
}

}  // namespace
