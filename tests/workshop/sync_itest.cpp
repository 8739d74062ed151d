// The workshop sync against the fake service (the map list) and the fake
// Steam hosts over TLS: the list's limits and reading rules, the failures of
// single maps counted and logged, the pruning before the walk, the command
// sync_workshop (its game folder, its selection change that stops a running
// download and the full pass after it) and workshop_status.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "game/discovery.h"
#include "platform/child_process.h"
#include "support/fake_service.h"
#include "support/fake_steam.h"
#include "support/headless_launcher.h"
#include "support/launcher_process.h"
#include "support/steam_folder.h"
#include "support/test_game.h"
#include "support/zip_builder.h"
#include "workshop/workshop.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using testsupport::read_whole_file;
using testsupport::write_file;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::FakeSteam;

namespace {

// The path where the tests set the list's answer, and where they count requests to prove that a
// sync did or did not ask for the list.
constexpr const char* kListPath = "/v2/workshop/mine";
// Carries the same game-tok that the fixture's sync() passes directly, so a sync run through the
// command and a direct one present the same token.
const std::string kToken = R"({"token":"game-tok","expires_in":3600,"steam64":"76561198000000001"})";

// The explicit length of 8 keeps the three zero bytes of the header; without it the string would
// end at the first of them. The default body gives 1008 bytes in all, and a caller can ask for
// more to make a download last.
std::string vbsp(size_t body = 1000) {
  return std::string("VBSP\x15\0\0\0", 8) + std::string(body, 'm');
}

// Joins the pairs of ID and status as plain text without escaping, so neither may contain a quote
// or a backslash. An empty vector gives a valid list with no items.
std::string list(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"id":")") + items[i].first + R"(","status":")" + items[i].second +
           "\"}";
  return out + "]}";
}

// Runs sync_maps against two local fakes and a temporary game folder. Members are destroyed in
// reverse order, so the launcher goes before the fakes it talks to, and the folder goes last.
class Sync : public ::testing::Test {
 protected:
  // Both fakes start before any configuration is built from them. The Steam settings are applied
  // twice: to config_, which sync() passes on directly, and to the launcher's own configuration,
  // which the commands use.
  Sync() : service_(testsupport::free_loopback_port(), testsupport::free_loopback_port()) {
    EXPECT_TRUE(service_.start());
    EXPECT_TRUE(steam_.start());
    config_ = testsupport::config_for(service_);
    steam_.configure(config_);
    testsupport::LauncherOptions options = testsupport::options_for(service_);
    options.adjust_config = [this](mavren::ServiceConfig& c) { steam_.configure(c); };
    launcher_ = std::make_unique<testsupport::HeadlessLauncher>(options);
    EXPECT_TRUE(launcher_->be().listen("main", workshop::PROGRESS_EVENT).ok);
    write_file(game() / "csgo.exe", "exe");
    // Only csgo is created, not csgo/maps, so that a test can still put a link in the place of
    // maps.
    fs::create_directories(game() / "csgo");
  }

  fs::path game() const { return dir_.path() / "game"; }
  fs::path folder(const std::string& id) const { return game() / "csgo" / "maps" / "workshop" / id; }
  // Calls the sync directly, without the command or its token request. Success and failure both
  // become text, so one comparison checks the outcome and the exact message.
  std::string sync() {
    auto r = workshop::sync_maps(game(), "game-tok", launcher_->app(), config_);
    return r ? std::string("ok") : r.error().message;
  }
  // Makes the map available on the Steam side only; the test must still name it in the service's
  // list. The announced size is taken from the bytes, and the body of the given answer is
  // overwritten, so callers use that argument just for pacing.
  void publish(const std::string& id, const std::string& bytes, FakeSteam::Answer file = {}) {
    steam_.details(id, {200, FakeSteam::details_body(
                                 FakeSteam::item_json(FakeSteam::file_url("/ugc/" + id), bytes.size()))});
    file.body = bytes;
    steam_.serve(FakeSteam::kContentHost, "/ugc/" + id, std::move(file));
  }
  // Leaves a map file together with its metadata, the state in which pruning removes a folder
  // whose ID is no longer listed.
  void managed(const std::string& id) {
    write_file(folder(id) / "de_old.bsp", "old");
    ASSERT_TRUE(workshop::write_map_metadata(folder(id), {1, "u", "de_old", 3, "h"}));
  }
  std::string log() const { return launcher_->log_text(); }
  // Looks the ID up in a fresh snapshot and returns a copy, so a later change does not show in it.
  // No value means that the sync never made an entry for this ID.
  std::optional<workshop::Progress> entry(const std::string& id) {
    for (auto& p : workshop::progress_snapshot())
      if (p.id == id) return p;
    return std::nullopt;
  }

  testsupport::TempDir dir_;
  FakeService service_;
  FakeSteam steam_;
  mavren::ServiceConfig config_;
  std::unique_ptr<testsupport::HeadlessLauncher> launcher_;
};

TEST_F(Sync, ListLimitsAndReading) {
  managed("900");
  std::vector<std::pair<std::string, std::string>> items;
  // IDs 1000 to 1099 make exactly 100 entries, the largest list that is still accepted.
  for (int i = 0; i < 100; ++i) items.emplace_back(std::to_string(1000 + i), "pending");
  service_.answer("GET", kListPath, {.body = list(items)});
  EXPECT_EQ(sync(), "ok");
  EXPECT_EQ(steam_.detail_hits(), 0);       // nothing "ready"
  ASSERT_FALSE(fs::exists(folder("900")));  // unlisted: pruned
  managed("900");
  // The 101st entry makes the whole list fail instead of being cut off. Folder 900 is unlisted
  // here too, so its survival shows that the limit is checked before the pruning.
  items.emplace_back("1100", "pending");
  service_.answer("GET", kListPath, {.body = list(items)});
  EXPECT_EQ(sync(), "The workshop map list is too large");
  EXPECT_TRUE(fs::exists(folder("900") / "de_old.bsp"));  // nothing pruned

  // Trailing spaces are legal in JSON, so padding changes the size and not the content. 131072
  // bytes still pass, and folder 900 stays because this list names it.
  const std::string small = list({{"900", "pending"}});
  service_.answer("GET", kListPath, {.body = small + std::string(131072 - small.size(), ' ')});
  EXPECT_EQ(sync(), "ok");
  // One byte over the limit, and sent in chunks, so no length header gives the size away: the
  // limit has to hold while the body is being read.
  service_.answer("GET", kListPath,
                  {.body = small + std::string(131073 - small.size(), ' '), .chunked = true});
  EXPECT_EQ(sync(), "The workshop map list is too large");

  // A redirect counts as a failed load and is not followed. A wrong type, a missing status, a
  // repeated key or a second value after the object make the list invalid, while unknown extra
  // keys are accepted.
  struct Case {
    FakeService::Answer answer;
    const char* sentence;
  } cases[] = {
      {{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}},
       "The workshop map list could not be loaded"},
      {{.status = 401, .body = "{}"}, "The workshop map list could not be loaded"},
      {{.body = R"({"items":null})"}, "The workshop map list is invalid"},
      {{.body = R"({"items":[{"id":5,"status":"ready"}]})"}, "The workshop map list is invalid"},
      {{.body = R"({"items":[{"id":"5"}]})"}, "The workshop map list is invalid"},
      {{.body = R"({"items":[],"items":[]})"}, "The workshop map list is invalid"},
      {{.body = R"({"items":[]} [])"}, "The workshop map list is invalid"},
      {{.body = "not json"}, "The workshop map list is invalid"},
      {{.body = R"({"items":[{"id":"900","status":"pending","extra":[1]}],"more":true})"}, "ok"},
  };
  for (const auto& c : cases) {
    service_.answer("GET", kListPath, c.answer);
    EXPECT_EQ(sync(), c.sentence) << c.answer.body;
  }
  // None of the rejected lists led to pruning, and the last, accepted one names 900 as pending,
  // which is enough to keep its folder.
  EXPECT_TRUE(fs::exists(folder("900") / "de_old.bsp"));

  auto hits = service_.hits(kListPath);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.back().headers["authorization"], "Bearer game-tok");
  EXPECT_EQ(hits.back().headers["x-mavren-launcher-key"], testsupport::kLauncherKey);
  EXPECT_FALSE(hits.back().headers["x-mavren-launcher-version"].empty());
  // The token went out in the request header but must not appear in the log.
  EXPECT_EQ(log().find("game-tok"), std::string::npos);
}

// Of four entries, 201 fails at its details and 2x3 at its ID, 202 installs and 204 is passed
// over, which gives the count of 2. Maps after a failed one are still handled.
TEST_F(Sync, FailedMapsAreCountedLoggedAndReported) {
  steam_.details("201", {500, ""});
  publish("202", vbsp());
  service_.answer("GET", kListPath,
                  {.body = list({{"201", "ready"}, {"202", "ready"}, {"2x3", "ready"}, {"204", "hidden"}})});
  EXPECT_EQ(sync(), "2 Workshop map downloads failed");
  const std::string text = log();
  EXPECT_NE(text.find(" WARN workshop map 201: Steam map details could not be loaded\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" WARN workshop map 2x3: The workshop ID is invalid\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO workshop map 202 is installed\n"), std::string::npos) << text;
  // The failure comes before any download, so the byte count is 0 and the total is unknown.
  EXPECT_EQ(entry("201"),
            (workshop::Progress{"201", "failed", 0, std::nullopt, "Steam map details could not be loaded"}));
  EXPECT_EQ(entry("2x3"),
            (workshop::Progress{"2x3", "failed", 0, std::nullopt, "The workshop ID is invalid"}));
  EXPECT_EQ(entry("202")->phase, "ready");
  // A status other than ready is not a failure and leaves no entry at all.
  EXPECT_FALSE(entry("204"));
  EXPECT_TRUE(fs::exists(folder("202") / "de_test.bsp"));

  // The page's view: each event's payload is the entry the table holds right after it.
  auto shown = launcher_->be().invoke("main", "workshop_status", util::Json::object());
  ASSERT_TRUE(shown.ok) << shown.value.dump();
  bool found = false;
  for (const auto& p : shown.value)
    if (p["id"] == "2x3") {
      found = true;
      // Compares the exact text, so the order of the keys and the null for an unknown total are
      // part of what the page relies on.
      EXPECT_EQ(
          p.dump(),
          R"({"id":"2x3","phase":"failed","downloaded":0,"total":null,"error":"The workshop ID is invalid"})");
    }
  EXPECT_TRUE(found);
  auto events = launcher_->be().events("main");
  ASSERT_FALSE(events.empty());
  // Nothing changes this map's entry after the last event, so the two must agree.
  EXPECT_EQ(events.back().payload.dump(),
            workshop::to_json(*entry(events.back().payload["id"].get<std::string>())));
}

TEST_F(Sync, LinkedMapsFolderEndsTheSync) {
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", game() / "csgo" / "maps");
  service_.answer("GET", kListPath, {.body = list({{"301", "ready"}})});
  // The linked folder ends the sync with its own message, not with a count of failed maps.
  EXPECT_EQ(sync(), "The workshop folder cannot be a linked folder");
}

TEST_F(Sync, LeftoverBackupIsRestoredBeforeTheInstall) {
  // An earlier install stopped between its renames: only the backup is there.
  write_file(folder("401") / "de_test.bsp.mavrenbackup", "previous map");
  // The published bytes differ from the backup's text, so the check below can tell the new map
  // from the restored one.
  publish("401", vbsp());
  service_.answer("GET", kListPath, {.body = list({{"401", "ready"}})});
  EXPECT_EQ(sync(), "ok");
  EXPECT_EQ(read_whole_file(folder("401") / "de_test.bsp"), vbsp());
  EXPECT_FALSE(fs::exists(folder("401") / "de_test.bsp.mavrenbackup"));
}

// The running game holds a map file: the pruning fails on it and the sync
// stops there, before any listed map.
TEST_F(Sync, MapFileHeldByTheGameStopsThePruning) {
  managed("601");
  const fs::path held = folder("601") / "de_old.bsp";
  // Two marker files keep the processes in step: the game creates the first once it holds the map,
  // and the test writes the second to let it exit.
  const fs::path up = dir_.path() / "up";
  const fs::path done = dir_.path() / "done";
  auto game = platform::start_process(
      {testsupport::test_game_binary(),
       {},
       dir_.path(),
       {{testsupport::kTestGameScriptVar,
         "use " + held.string() + ";touch " + up.string() + ";wait-file " + done.string() + ";exit 0"}}});
  ASSERT_TRUE(game) << game.error().message;
  // Waits up to 10 seconds (2000 times 5 ms); syncing earlier could find the file not yet held.
  for (int i = 0; i < 2000 && !fs::exists(up); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(up));

  // 602 could be installed, so the zero detail requests below prove that the walk over the listed
  // maps never began.
  publish("602", vbsp());
  service_.answer("GET", kListPath, {.body = list({{"602", "ready"}})});
  EXPECT_EQ(sync(), "Close CS:GO and retry to remove the map files");
  EXPECT_EQ(entry("601"), (workshop::Progress{"601", "failed", 0, std::nullopt,
                                              "Close CS:GO and retry to remove the map files"}));
  EXPECT_TRUE(fs::exists(held));
  // The metadata survives the failed removal, and the retry below can then remove the whole
  // folder.
  EXPECT_TRUE(fs::exists(folder("601") / ".mavren-map.json"));
  EXPECT_EQ(steam_.detail_hits(), 0);

  write_file(done, "");
  // Waits for the exit itself, since the file is held until the process ends.
  auto code = game->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(sync(), "ok");  // the game has let go
  EXPECT_EQ(entry("601")->phase, "removed");
  EXPECT_FALSE(fs::exists(folder("601")));
}

// Adds what the command needs to obtain a game token by itself: a session cookie and the service's
// answer to the token request.
class SyncCommand : public Sync {
 protected:
  SyncCommand() {
    launcher_->be().set_cookie(framework::Cookie{"jwt_session", "cookie-value", "127.0.0.1", "/"});
    service_.answer("POST", "/v2/users/launcher/game-token", {.body = kToken});
  }
};

TEST_F(SyncCommand, NoGameFolder) {
  // The counter outlives a single test, so the check compares with the value before and not with a
  // fixed number.
  const uint64_t before = workshop::WORKSHOP_SELECTION_GENERATION.load();
  auto r = launcher_->be().invoke("main", "sync_workshop", util::Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Install CS:GO to download workshop maps");
  // The selection counts as changed even though the command fails for want of a game folder, and
  // no list is requested.
  EXPECT_EQ(workshop::WORKSHOP_SELECTION_GENERATION.load(), before + 1);
  EXPECT_TRUE(service_.hits(kListPath).empty());
}

TEST_F(SyncCommand, SelectionChangeStopsTheRunningDownloadAndAFullPassFollows) {
  ASSERT_TRUE(game::save_game_directory(launcher_->app(), game().string()));
  // The answer pauses after 65536 of its 400008 bytes, four pieces of 16384, so the download is
  // certain to be still running when the command arrives.
  publish("501", vbsp(400000), FakeSteam::Answer{.piece = 16384, .hold_after = 65536});
  publish("502", vbsp());
  service_.answer("GET", kListPath, {.body = list({{"501", "ready"}, {"502", "ready"}})});

  std::string first;
  std::thread running([&] { first = sync(); });
  ASSERT_TRUE(launcher_->be().wait_event("main", workshop::PROGRESS_EVENT, [](const util::Json& p) {
    return p["id"] == "501" && p["phase"] == "downloading";
  }));
  const uint64_t before = workshop::WORKSHOP_SELECTION_GENERATION.load();
  auto command = launcher_->be().invoke_async("main", "sync_workshop", util::Json::object());
  // The download may resume only once the counter has moved. Released earlier, it could finish
  // before the change was noticed, and the first sync would have nothing to stop.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       workshop::WORKSHOP_SELECTION_GENERATION.load() == before &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  steam_.release();
  // The thread writes first, so it may be read only after the join.
  running.join();
  EXPECT_EQ(first, "1 Workshop map downloads failed");

  // The answer is written under the backend's lock: read it on the main loop.
  auto answered = [&] {
    bool done = false;
    launcher_->be().run_on_main_sync([&] { done = command->has_value(); });
    return done;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !answered() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(answered());
  EXPECT_TRUE((*command)->ok) << (*command)->value.dump();
  EXPECT_EQ(read_whole_file(folder("501") / "de_test.bsp"), vbsp(400000));
  EXPECT_TRUE(fs::exists(folder("502") / "de_test.bsp"));
  // One request from the interrupted sync and one from the command: the full pass loads the list
  // again.
  EXPECT_EQ(service_.hits(kListPath).size(), 2u);

  // Gathers the phases of 501 from both passes in order, with the error appended, so that the stop
  // and the restart can be found in one sequence.
  std::vector<std::string> phases;
  for (const auto& e : launcher_->be().events("main"))
    if (e.payload["id"] == "501")
      phases.push_back(e.payload["phase"].get<std::string>() +
                       (e.payload["error"].is_null() ? "" : ": " + e.payload["error"].get<std::string>()));
  auto failed =
      std::find(phases.begin(), phases.end(), "failed: Workshop selection changed; restarting sync");
  ASSERT_NE(failed, phases.end()) << ::testing::PrintToString(phases);
  // The event right after the failure is the start of the second pass for this map.
  EXPECT_EQ(*(failed + 1), "checking");
  EXPECT_EQ(phases.back(), "ready");
  const std::string text = log();
  EXPECT_NE(text.find("WARN workshop map 501: Workshop selection changed; restarting sync"),
            std::string::npos);
  // Neither the stopped download nor the completed one may leave its temporary files behind.
  for (const char* temp : {".mavren-download", ".mavren-extracted"})
    EXPECT_FALSE(fs::exists(folder("501") / temp));
}

}  // namespace
