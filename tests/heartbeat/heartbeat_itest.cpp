// The heartbeat on the manual clock: sent at once, every 16 s while
// unchanged, at the first tick after a change, retried at the next tick after
// a failure, and never holding HEARTBEAT_LOCK while the main thread is busy.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "auth/status.h"
#include "framework/clock.h"
#include "framework/headless.h"
#include "game/game.h"
#include "heartbeat/heartbeat.h"
#include "platform/thread.h"
#include "update/progress.h"
#include "updater/status.h"
#include "util/hex.h"
#include "workshop/progress.h"

namespace {

using namespace std::chrono_literals;

struct MiniApp {
  std::shared_ptr<framework::headless::HeadlessBackend> be = framework::headless::make_headless_backend();
  std::unique_ptr<framework::App> app;
  std::thread loop;
  MiniApp() {
    framework::Context ctx;
    ctx.identifier = "com.mavrencsgo.launcher.test";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    ctx.assets["/index.html"] = "<html></html>";
    ctx.authority.allowed["plugin:event|listen"].push_back(
        framework::CommandGrant{true, std::nullopt, {"main"}, {}});
    framework::Builder b;
    b.backend(be).args({"/x/launcher"}).setup([main](framework::AppHandle& h) -> util::Result<void> {
      auto w = h.create_window(main);
      if (!w) return std::unexpected(w.error());
      return {};
    });
    auto built = b.build(ctx);
    EXPECT_TRUE(built.has_value());
    app = std::make_unique<framework::App>(std::move(*built));
    loop = std::thread([this] { app->run(nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (be->window("main").url.empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~MiniApp() {
    app->handle().exit(0);
    loop.join();
  }
};

// The payloads of the heartbeats window "main" received, in order.
std::vector<std::string> heartbeats(MiniApp& m) {
  std::vector<std::string> out;
  for (auto& e : m.be->events("main"))
    if (e.event == "launcher-heartbeat") out.push_back(util::to_compact_json(e.payload));
  return out;
}

const std::string F = R"({"running":false,"confirmed":false})";
const std::string T = R"({"running":true,"confirmed":false})";

void set_confirmed(std::shared_ptr<game::GameRecord> record) {
  std::lock_guard lock(game::CURRENT_GAME.mutex);
  game::CURRENT_GAME.record = std::move(record);
}

class HeartbeatLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::set_clock(clock);
    set_confirmed(nullptr);
    ASSERT_TRUE(m.be->listen("main", "launcher-heartbeat").ok);
    auto started = platform::start_thread("test-heartbeat", [h = m.app->handle()](std::stop_token stop) {
      mavren::run_heartbeat_loop(h, stop);
    });
    ASSERT_TRUE(started);
    thread = std::move(*started);
    // The first tick has sent and the thread sleeps.
    ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  }
  void TearDown() override {
    thread.request_stop();
    thread.join();
    set_confirmed(nullptr);
    framework::set_clock(framework::real_clock());
  }
  // Moves the clock on and waits until the thread has done its tick.
  std::vector<std::string> after(framework::Clock::duration d) {
    clock->advance(d);
    EXPECT_TRUE(clock->wait_for_sleepers(1, 10s));
    return heartbeats(m);
  }

  std::shared_ptr<framework::ManualClock> clock = framework::manual_clock();
  MiniApp m;
  std::jthread thread;
};

using Beats = std::vector<std::string>;

TEST_F(HeartbeatLoop, ExactSequenceOfTicks) {
  EXPECT_EQ(heartbeats(m), Beats{F});  // at once
  EXPECT_EQ(after(4s), Beats{F});
  EXPECT_EQ(after(4s), Beats{F});
  EXPECT_EQ(after(4s), Beats{F});
  EXPECT_EQ(after(4s), (Beats{F, F}));  // 16 s: resent unchanged

  // A change goes out at the next tick, then every 16 s from there.
  auto record = std::make_shared<game::GameRecord>();
  record->running = true;
  record->reported = true;
  set_confirmed(record);
  EXPECT_EQ(after(4s), (Beats{F, F, T}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after(4s), (Beats{F, F, T})) << i;
  EXPECT_EQ(after(4s), (Beats{F, F, T, T}));

  // A failed send changes nothing and is tried again at each tick.
  m.be->fail_window_op("deliver_event", "the page is gone");
  record->reported = false;
  EXPECT_EQ(after(4s), (Beats{F, F, T, T}));
  EXPECT_EQ(after(4s), (Beats{F, F, T, T}));
  m.be->fail_window_op("deliver_event", std::nullopt);
  EXPECT_EQ(after(4s), (Beats{F, F, T, T, F}));
  EXPECT_EQ(after(4s), (Beats{F, F, T, T, F}));
}

TEST_F(HeartbeatLoop, LockIsFreeWhileTheMainThreadIsBusy) {
  // The main thread is held; the next tick's delivery waits for it.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> holding;
  ASSERT_TRUE(m.app->handle().run_on_main([held, &holding] {
    holding.set_value();
    held.wait_for(20s);
  }));
  holding.get_future().wait();
  auto record = std::make_shared<game::GameRecord>();
  record->running = true;
  record->reported = true;
  set_confirmed(record);
  clock->advance(4s);
  // Give the tick its time to read the state and queue its delivery.
  std::this_thread::sleep_for(200ms);
  bool taken = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    taken = mavren::HEARTBEAT_LOCK.try_lock();
    if (!taken) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(taken) << "HEARTBEAT_LOCK is held while the main thread is busy";
  if (taken) mavren::HEARTBEAT_LOCK.unlock();
  EXPECT_EQ(heartbeats(m), Beats{F});
  release.set_value();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  EXPECT_EQ(heartbeats(m), (Beats{F, T}));
}

TEST(ReportHeartbeat, NothingBeforeStart) {
  MiniApp m;
  ASSERT_TRUE(m.be->listen("main", "launcher-heartbeat").ok);
  mavren::emit_report_heartbeat();  // before start_heartbeat: nothing
  EXPECT_FALSE(m.be->wait_event("main", "launcher-heartbeat", nullptr, std::chrono::milliseconds(200)));
}

TEST(Payloads, FixedShapes) {
  EXPECT_EQ(to_json(mavren::Heartbeat{true, false}), R"({"running":true,"confirmed":false})");
  EXPECT_EQ(to_json(auth::AuthStatus{"waiting", std::nullopt}), R"({"status":"waiting","message":null})");
  EXPECT_EQ(
      to_json(updater::LauncherUpdateStatus{updater::UpdateState::current, std::nullopt, 0, std::nullopt,
                                            std::nullopt, false}),
      R"({"status":"current","version":null,"downloaded":0,"total":null,"error":null,"gameRunning":false})");
  EXPECT_EQ(to_json(update::GameFilesProgress{"1.2.0", "csgo/\"pak\"\xC3\xA9.vpk", 1, 3, 10,
                                              18446744073709551615ull}),
            "{\"version\":\"1.2.0\",\"file\":\"csgo/\\\"pak\\\"\xC3\xA9.vpk\",\"completed\":1,\"total\":3,"
            "\"bytes_done\":10,\"bytes_total\":18446744073709551615}");
  EXPECT_EQ(to_json(workshop::Progress{"42", "downloading", 5, std::nullopt, std::nullopt}),
            R"({"id":"42","phase":"downloading","downloaded":5,"total":null,"error":null})");
  // Invalid UTF-8 is replaced, never thrown; controls use the short and \u forms.
  EXPECT_EQ(to_json(auth::AuthStatus{"error", std::string("a\xFF\n\x01")}),
            "{\"status\":\"error\",\"message\":\"a\xEF\xBF\xBD\\n\\u0001\"}");
}

TEST(HexLower, Bytes) {
  std::string s;
  const uint8_t bytes[] = {0, 15, 16, 255};
  util::hex_lower(bytes, s);
  EXPECT_EQ(s, "000f10ff");
}

}  // namespace
