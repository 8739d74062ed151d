/*
 * Tells the main window whether the game is confirmed to be running, from a detached polling loop
 * and on demand through emit_report_heartbeat. Both hold HEARTBEAT_LOCK from reading the state
 * until the event is emitted, so an older state cannot be sent after a newer one. On-demand beats
 * need start_heartbeat to have stored the app handle.
 */
#include "lib/heartbeat.h"

#include <chrono>
#include <optional>
#include <thread>

#include "framework/clock.h"
#include "game/game.h"
#include "lib/payloads.h"

namespace mavren {

std::mutex HEARTBEAT_LOCK;

namespace {

// Set once by start_heartbeat, never cleared.
std::once_flag g_app_once;
framework::AppHandle g_heartbeat_app;
std::atomic<bool> g_app_set{false};

constexpr auto kTick = std::chrono::seconds(4);
// Checked once per 4-second tick, so an unchanged state goes out again after about 16 seconds, the
// first tick past 15.
constexpr auto kResend = std::chrono::seconds(15);

}  // namespace

void start_heartbeat(const framework::AppHandle& app) {
  std::call_once(g_app_once, [&] {
    g_heartbeat_app = app;
    g_app_set.store(true);
  });
  std::thread([app] { run_heartbeat_loop(app); }).detach();
}

void run_heartbeat_loop(framework::AppHandle app) {
  auto clock = framework::clock();
  std::optional<framework::Clock::time_point> last_sent;
  bool last_state = false;
  for (;;) {
    {
      std::lock_guard lock(HEARTBEAT_LOCK);
      bool state = game::is_game_confirmed();
      auto now = clock->now();
      bool due = !last_sent || state != last_state ||
                 std::chrono::duration_cast<std::chrono::seconds>(now - *last_sent) >= kResend;
      if (due) {
        auto sent = app.emit_to("main", "launcher-heartbeat", to_json(Heartbeat{state, false}));
        // A failed send leaves both values alone, so the next tick tries again.
        if (sent) {
          last_sent = now;
          last_state = state;
        }
      }
    }
    clock->sleep_for(kTick);
  }
}

void emit_report_heartbeat() {
  std::lock_guard lock(HEARTBEAT_LOCK);
  if (!g_app_set.load()) return;
  bool state = game::is_game_confirmed();
  (void)g_heartbeat_app.emit_to("main", "launcher-heartbeat", to_json(Heartbeat{state, true}));
}

}  // namespace mavren
