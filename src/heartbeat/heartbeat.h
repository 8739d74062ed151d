// The "launcher-heartbeat" event: a periodic thread (first tick at once, then
// every 4 s; sends on the first tick, on a change, or 15 whole seconds after
// the last good send) and the report heartbeat of the game-process watcher.
// HEARTBEAT_LOCK orders every heartbeat; it is taken before CURRENT_GAME, and
// CURRENT_GAME is never held across the emit.
#pragma once

#include <mutex>
#include <string>

#include "framework/app.h"

namespace mavren {

// The event's payload: {"running":bool,"confirmed":bool}.
struct Heartbeat {
  bool running = false;
  bool confirmed = false;
};
std::string to_json(const Heartbeat& h);

extern std::mutex HEARTBEAT_LOCK;

// Keeps the handle for report heartbeats (once) and starts the heartbeat thread.
void start_heartbeat(const framework::AppHandle& app);
[[noreturn]] void run_heartbeat_loop(framework::AppHandle app);
// One heartbeat with confirmed true; silently nothing before start_heartbeat.
void emit_report_heartbeat();

}  // namespace mavren
