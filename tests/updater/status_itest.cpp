// The update status record: its six operations, their transitions, the
// "launcher-update" event to window "main" and the live gameRunning of
// launcher_update_status.
#include <gtest/gtest.h>

#include "game/game.h"
#include "support/headless_launcher.h"
#include "support/update_app.h"
#include "updater/status.h"

using namespace testsupport;
using updater::UpdateState;
using util::Json;

namespace {

// Builds the expected record. Tests compare it as compact text, so the keys must be set in the
// order in which the updater writes them. A nullptr argument becomes JSON null.
Json record(const char* status, Json version, uint64_t downloaded, Json total, Json error, bool running) {
  Json j = Json::object();
  j["status"] = status;
  j["version"] = version;
  j["downloaded"] = downloaded;
  j["total"] = total;
  j["error"] = error;
  j["gameRunning"] = running;
  return j;
}

// The updater state and GAME_RUNNING belong to the whole process, so each test resets both before
// and after itself; otherwise a failed download or a running game would leak into the next test.
class UpdateStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::reset_updater_state_for_tests();
    game::GAME_RUNNING.store(false);
  }
  void TearDown() override {
    game::GAME_RUNNING.store(false);
    updater::reset_updater_state_for_tests();
  }
  std::string snapshot() { return updater::to_json(updater::update_status_snapshot()); }
};

// Each step starts from the record the step before it left, so the order of the table matters.
// After a step, the event sent to the window and the snapshot must both equal the same wanted
// record.
TEST_F(UpdateStatus, OperationsInTurn) {
  UpdateApp u({});
  auto app = u.app();
  struct Step {
    const char* name;
    std::function<void()> op;
    Json want;
  };
  // Only a running download keeps its status when an update is reported again; from failed the
  // status goes back to available. Progress changes the two numbers and never the status, so the
  // row without a length still says available.
  const Step steps[] = {
      {"available", [&] { updater::report_update_available(app, "0.4.0"); },
       record("available", "0.4.0", 0, nullptr, nullptr, false)},
      {"download started", [&] { updater::report_download_started(app); },
       record("downloading", "0.4.0", 0, nullptr, nullptr, false)},
      {"progress", [&] { updater::report_download_progress(app, 524288, 600000); },
       record("downloading", "0.4.0", 524288, 600000, nullptr, false)},
      {"available again while downloading: version replaced, still downloading",
       [&] { updater::report_update_available(app, "0.4.1"); },
       record("downloading", "0.4.1", 524288, 600000, nullptr, false)},
      {"failed keeps the version and progress",
       [&] { updater::report_update_failed(app, "The update could not be installed. Try again."); },
       record("failed", "0.4.1", 524288, 600000, "The update could not be installed. Try again.", false)},
      {"a re-send changes nothing", [&] { updater::emit_update_status(app); },
       record("failed", "0.4.1", 524288, 600000, "The update could not be installed. Try again.", false)},
      {"found again: available, error cleared, progress kept",
       [&] { updater::report_update_available(app, "0.4.1"); },
       record("available", "0.4.1", 524288, 600000, nullptr, false)},
      {"progress without a length", [&] { updater::report_download_progress(app, 7, std::nullopt); },
       record("available", "0.4.1", 7, nullptr, nullptr, false)},
      {"failed, then up to date clears everything",
       [&] {
         updater::report_update_failed(app, "x");
         updater::report_up_to_date(app);
       },
       record("current", nullptr, 0, nullptr, nullptr, false)},
  };
  size_t events = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.op();
    // The step's name decides how many events are awaited: one that contains "then" runs two
    // operations and adds two. The nine steps make ten events in all. A new step with that word in
    // its name must send two as well.
    events += std::string(s.name).find("then") != std::string::npos ? 2 : 1;
    // Waits for the running total, not for one more event, so the last event below belongs to this
    // step.
    ASSERT_TRUE(u.wait_update_events(events, std::chrono::seconds(10)));
    EXPECT_EQ(util::to_compact_json(u.update_events().back()), util::to_compact_json(s.want));
    EXPECT_EQ(snapshot(), util::to_compact_json(s.want));
  }
}

// Separates two values: the gameRunning stored in the record, which changes when an event is sent,
// and the one in a snapshot, which is read from GAME_RUNNING at that moment.
TEST_F(UpdateStatus, GameRunningIsStoredByChangesAndReadLiveByTheCommand) {
  UpdateApp u({});
  // Before any check: the initial record, all six keys in order.
  EXPECT_EQ(
      snapshot(),
      R"({"status":"current","version":null,"downloaded":0,"total":null,"error":null,"gameRunning":false})");
  game::GAME_RUNNING.store(true);
  EXPECT_EQ(updater::update_status_snapshot().game_running, true);
  {
    // The stored record is read under its mutex, and the lock ends with the block, before the
    // updater is called again.
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    EXPECT_FALSE(updater::UPDATER_STATE.state.status_record.game_running);  // reading stores nothing
  }
  EXPECT_TRUE(u.update_events().empty());  // and sends nothing
  // Sending stores the live value, so the record holds true from here on, even after the game flag
  // falls back to false.
  updater::emit_update_status(u.app());
  ASSERT_TRUE(u.wait_update_events(1, std::chrono::seconds(10)));
  EXPECT_EQ(u.update_events().back()["gameRunning"], true);
  game::GAME_RUNNING.store(false);
  EXPECT_EQ(updater::update_status_snapshot().game_running, false);
  {
    std::lock_guard lock(updater::UPDATER_STATE.mutex);
    EXPECT_TRUE(
        updater::UPDATER_STATE.state.status_record.game_running);  // left behind until the next change
  }
}

// Tries two ways of having no window: an empty app handle, and a real app whose main window was
// closed. The record must change in both, since a window opened later can only ask for the
// snapshot.
TEST_F(UpdateStatus, WithoutWindowMainEveryOperationStillChangesTheRecord) {
  const framework::AppHandle none;
  updater::report_update_available(none, "1.0.0");
  updater::report_download_started(none);
  updater::report_download_progress(none, 5, 10);
  updater::report_update_failed(none, "no");
  updater::emit_update_status(none);
  EXPECT_EQ(
      snapshot(),
      R"({"status":"failed","version":"1.0.0","downloaded":5,"total":10,"error":"no","gameRunning":false})");
  UpdateApp u({});
  ASSERT_TRUE(u.app().get_window("main")->close());
  updater::report_up_to_date(u.app());
  EXPECT_EQ(updater::update_status_snapshot().status, UpdateState::current);
}

TEST_F(UpdateStatus, TheCommandThroughTheBridge) {
  HeadlessLauncher launcher;
  // The game flag is still false when this event stores the record. The true in the reply below
  // can therefore only come from the live flag.
  updater::report_update_available(launcher.app(), "0.9.0");
  game::GAME_RUNNING.store(true);
  auto r = launcher.be().invoke("main", "launcher_update_status", Json::object());
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(
      util::to_compact_json(r.value),
      R"({"status":"available","version":"0.9.0","downloaded":0,"total":null,"error":null,"gameRunning":true})");
}

}  // namespace
