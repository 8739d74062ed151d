#include "heartbeat/heartbeat.h"

#include <chrono>
#include <optional>
#include <thread>

#include "framework/clock.h"
#include "game/game.h"
#include "util/json.h"

namespace mavren {

std::mutex HEARTBEAT_LOCK;

std::string to_json(const Heartbeat& h) {
  util::Json j = util::Json::object();
  j["running"] = h.running;
  j["confirmed"] = h.confirmed;
  return util::to_compact_json(j);
}

namespace {

// HEARTBEAT_APP: set once by start_heartbeat, never cleared (nor destroyed,
// since the heartbeat threads outlive static destruction).
std::once_flag g_app_once;
std::atomic<framework::AppHandle*> HEARTBEAT_APP{nullptr};

constexpr auto kTick = std::chrono::seconds(4);
constexpr auto kResend = std::chrono::seconds(15);

}  // namespace

void start_heartbeat(const framework::AppHandle& app) {
  std::call_once(g_app_once, [&] { HEARTBEAT_APP.store(new framework::AppHandle(app)); });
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
  framework::AppHandle* app = HEARTBEAT_APP.load();
  if (!app) return;
  bool state = game::is_game_confirmed();
  (void)app->emit_to("main", "launcher-heartbeat", to_json(Heartbeat{state, true}));
}

}  // namespace mavren
