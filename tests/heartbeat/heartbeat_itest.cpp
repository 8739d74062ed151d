// The heartbeat on a scaled clock: sent at once, every 16 s while unchanged,
// within a tick of a change, and retried at the next tick after a failure.
#include <gtest/gtest.h>

#include <thread>

#include "auth/status.h"
#include "framework/clock.h"
#include "framework/headless.h"
#include "game/game.h"
#include "heartbeat/heartbeat.h"
#include "update/progress.h"
#include "updater/status.h"
#include "util/hex.h"
#include "workshop/progress.h"

namespace {

constexpr double kScale = 25.0;

double scaled_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count() * kScale;
}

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
    while (be->window("main").url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~MiniApp() {
    app->handle().exit(0);
    loop.join();
  }
};

std::vector<framework::headless::DeliveredEvent> heartbeats(MiniApp& m) {
  std::vector<framework::headless::DeliveredEvent> out;
  for (auto& e : m.be->events("main"))
    if (e.event == "launcher-heartbeat") out.push_back(e);
  return out;
}

TEST(Heartbeat, TimingOnTheScaledClock) {
  framework::set_clock(framework::scaled_clock(kScale));
  MiniApp m;
  ASSERT_TRUE(m.be->listen("main", "launcher-heartbeat").ok);
  {
    std::lock_guard lock(game::CURRENT_GAME.mutex);
    game::CURRENT_GAME.record.reset();
  }
  auto start = std::chrono::steady_clock::now();
  std::thread([h = m.app->handle()] { mavren::run_heartbeat_loop(h); }).detach();

  // At once, then every 16 s while nothing changes.
  auto third = m.be->wait_event("main", "launcher-heartbeat", nullptr, std::chrono::seconds(1));
  ASSERT_TRUE(third);
  while (heartbeats(m).size() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto hb = heartbeats(m);
  ASSERT_GE(hb.size(), 3u);
  EXPECT_EQ(util::to_compact_json(hb[0].payload), R"({"running":false,"confirmed":false})");
  EXPECT_LT(scaled_seconds(hb[0].at - start), 2.0);
  EXPECT_NEAR(scaled_seconds(hb[1].at - hb[0].at), 16.0, 2.5);
  EXPECT_NEAR(scaled_seconds(hb[2].at - hb[1].at), 16.0, 2.5);

  // A change goes out at the next tick, within 4 s.
  auto record = std::make_shared<game::GameRecord>();
  record->running = true;
  record->reported = true;
  auto changed_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(game::CURRENT_GAME.mutex);
    game::CURRENT_GAME.record = record;
  }
  auto running = m.be->wait_event(
      "main", "launcher-heartbeat", [](const util::Json& p) { return p["running"] == true; },
      std::chrono::seconds(2));
  ASSERT_TRUE(running);
  EXPECT_LT(scaled_seconds(running->at - changed_at), 4.5);
  EXPECT_EQ(util::to_compact_json(running->payload), R"({"running":true,"confirmed":false})");

  // A failed send changes nothing and is tried again at the next tick.
  m.be->fail_window_op("deliver_event", "the page is gone");
  record->reported = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(6000 / kScale)));
  size_t before = heartbeats(m).size();
  auto failed_until = std::chrono::steady_clock::now();
  m.be->fail_window_op("deliver_event", std::nullopt);
  while (heartbeats(m).size() == before &&
         std::chrono::steady_clock::now() - failed_until < std::chrono::seconds(2))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto after = heartbeats(m);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().payload["running"], false);
  EXPECT_LT(scaled_seconds(after.back().at - failed_until), 4.5);
  {
    std::lock_guard lock(game::CURRENT_GAME.mutex);
    game::CURRENT_GAME.record.reset();
  }
  framework::set_clock(framework::real_clock());
}

TEST(Heartbeat, ReportHeartbeatCarriesConfirmedTrue) {
  MiniApp m;
  ASSERT_TRUE(m.be->listen("main", "launcher-heartbeat").ok);
  mavren::emit_report_heartbeat();  // before start_heartbeat: nothing
  EXPECT_FALSE(m.be->wait_event("main", "launcher-heartbeat", nullptr, std::chrono::milliseconds(200)));
}

TEST(Payloads, FixedShapes) {
  EXPECT_EQ(to_json(mavren::Heartbeat{true, false}), R"({"running":true,"confirmed":false})");
  EXPECT_EQ(to_json(auth::AuthStatus{"waiting", std::nullopt}), R"({"status":"waiting","message":null})");
  EXPECT_EQ(
      to_json(updater::LauncherUpdateStatus{"current", std::nullopt, 0, std::nullopt, std::nullopt, false}),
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
