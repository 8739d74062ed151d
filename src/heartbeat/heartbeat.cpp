#include "heartbeat/heartbeat.h"

#include <chrono>
#include <future>
#include <optional>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/panic.h"
#include "platform/thread.h"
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

// HEARTBEAT_APP: the handle of the latest start_heartbeat (the program has
// one; tests build one application after another), under HEARTBEAT_LOCK.
// Never destroyed, since the heartbeat threads outlive static destruction.
framework::AppHandle& heartbeat_app() {
  static auto* app = new framework::AppHandle();
  return *app;
}

constexpr auto kTick = std::chrono::seconds(4);
constexpr auto kResend = std::chrono::seconds(15);
// The framework's own bound on a call to the main thread.
constexpr auto kDeliveryWait = std::chrono::seconds(30);

// Call with HEARTBEAT_LOCK held: queues one heartbeat of `state` for the main
// thread. The future answers whether the page got it.
std::future<util::Result<void>> queue_heartbeat(const framework::AppHandle& app, bool state, bool confirmed) {
  auto done = std::make_shared<std::promise<util::Result<void>>>();
  auto answer = done->get_future();
  const std::string payload = to_json(Heartbeat{state, confirmed});
  if (!app.run_on_main(
          [app, payload, done] { done->set_value(app.emit_to("main", "launcher-heartbeat", payload)); }))
    done->set_value(util::fail(util::ErrorCode::unavailable, "the event loop is not running"));
  return answer;
}

bool delivered(std::future<util::Result<void>>& answer) {
  if (answer.wait_for(kDeliveryWait) != std::future_status::ready) return false;
  try {
    return answer.get().has_value();
  } catch (const std::future_error&) {
    return false;  // the loop ended and dropped the job
  }
}

}  // namespace

void start_heartbeat(const framework::AppHandle& app) {
  {
    std::lock_guard lock(HEARTBEAT_LOCK);
    heartbeat_app() = app;
  }
  auto thread =
      platform::start_thread("mv-heartbeat", [app](std::stop_token stop) { run_heartbeat_loop(app, stop); });
  if (!thread) logs::fatal(thread.error().log_text());  // a failed invariant of the start-up
  thread->detach();
}

void run_heartbeat_loop(framework::AppHandle app, std::stop_token stop) {
  auto clock = framework::clock();
  std::optional<framework::Clock::time_point> last_sent;
  bool last_state = false;
  while (!stop.stop_requested()) {
    std::optional<std::future<util::Result<void>>> answer;
    bool state = false;
    framework::Clock::time_point now;
    {
      std::lock_guard lock(HEARTBEAT_LOCK);
      state = game::is_game_confirmed();
      now = clock->now();
      bool due = !last_sent || state != last_state ||
                 std::chrono::duration_cast<std::chrono::seconds>(now - *last_sent) >= kResend;
      if (due) answer = queue_heartbeat(app, state, false);
    }
    if (answer && delivered(*answer)) {
      last_sent = now;
      last_state = state;
    }
    if (!clock->sleep_for(kTick, stop)) return;
  }
}

void emit_report_heartbeat() {
  std::lock_guard lock(HEARTBEAT_LOCK);
  const framework::AppHandle& app = heartbeat_app();
  if (!app) return;
  bool state = game::is_game_confirmed();
  (void)queue_heartbeat(app, state, true);
}

}  // namespace mavren
