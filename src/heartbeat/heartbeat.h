// The "launcher-heartbeat" event: a periodic thread (first tick at once, then
// every 4 s; sends on the first tick, on a change, or 15 whole seconds after
// the last good send) and the report heartbeat of the game-process watcher.
// HEARTBEAT_LOCK orders every heartbeat; it is taken before CURRENT_GAME, and
// CURRENT_GAME is never held across the emit.
//
// A heartbeat's state is read and its delivery queued on the main thread
// under HEARTBEAT_LOCK; the main thread delivers queued jobs in order, so the
// order under the lock is the order on the page, while no sender waits for
// the main thread with the lock held. The heartbeat thread then waits for its
// own delivery's answer without the lock; the report heartbeat never waits.
#pragma once

#include <mutex>
#include <stop_token>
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

// Keeps the handle for report heartbeats (the latest one) and starts the heartbeat
// thread, detached; the process ends when the thread cannot start.
void start_heartbeat(const framework::AppHandle& app);
// The heartbeat thread's body; returns only when `stop` is requested.
void run_heartbeat_loop(framework::AppHandle app, std::stop_token stop);
// One heartbeat with confirmed true; silently nothing before start_heartbeat.
void emit_report_heartbeat();

}  // namespace mavren
