// The game record, its watcher and the launcher's job.
#include "game/game.h"

#include <fmt/format.h>

#include "framework/app.h"
#include "heartbeat/heartbeat.h"
#include "logs/logs.h"
#include "logs/panic.h"
#include "platform/terminate.h"
#include "platform/thread.h"
#include "presence/presence.h"

namespace game {

std::atomic<bool> GAME_RUNNING{false};
// Never destroyed: detached threads (the heartbeat, a game's watcher) may read
// it while the process exits.
CurrentGame& CURRENT_GAME = *new CurrentGame;

namespace {

// Never destroyed: the job lives as long as the process, and its end at the
// process's end is what takes the game with it.
std::once_flag g_job_once;
std::shared_ptr<platform::KillOnCloseJob>* g_job = nullptr;

}  // namespace

bool is_game_confirmed() {
  std::lock_guard lock(CURRENT_GAME.mutex);
  const auto& r = CURRENT_GAME.record;
  return r && r->running.load() && r->reported.load();
}

std::optional<RunningGame> running_game() {
  std::lock_guard lock(CURRENT_GAME.mutex);
  const auto& r = CURRENT_GAME.record;
  if (!r || !r->running.load()) return std::nullopt;
  return RunningGame{r->process_id, r->executable};
}

void kill_running_game() {
  // The watcher keeps the ended child unreaped until after it cleared
  // `running`, so the id cannot belong to another process here.
  if (auto game = running_game()) (void)platform::terminate_process(game->process_id);
}

platform::KillOnCloseJob* launcher_job() {
  std::call_once(g_job_once, [] {
    auto job = platform::KillOnCloseJob::create();
    // No job for the rest of the run when it cannot be made: starts go on unbound.
    if (job) g_job = new std::shared_ptr<platform::KillOnCloseJob>(std::move(*job));
  });
  return g_job ? g_job->get() : nullptr;
}

void bind_to_launcher_job(const platform::ChildProcess& child) {
  if (!child.in_job()) logs::write_line(logs::Level::Warn, "the game could not be tied to the launcher");
}

void record_started_game(GameStartGuard guard, platform::ChildProcess child, const path& executable) {
  auto record = std::make_shared<GameRecord>();
  record->executable = executable.string();
  record->process_id = child.id();
  record->running.store(true);
  {
    std::lock_guard lock(CURRENT_GAME.mutex);
    CURRENT_GAME.record = record;
  }
  // Presence looks at the game once a second; it need not wait for it.
  mavren::PRESENCE_WAKE.notify();
  // std::function wants a copyable body; the watcher's parts move in once.
  struct Parts {
    platform::ChildProcess child;
    std::shared_ptr<GameRecord> record;
    GameStartGuard guard;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(child), std::move(record), std::move(guard)});
  auto thread = platform::start_thread("mv-game-watch", [parts](std::stop_token) {
    watch_game_process(std::move(parts->child), std::move(parts->record), std::move(parts->guard));
  });
  if (!thread) logs::fatal(thread.error().log_text());
  thread->detach();
}

void watch_game_process(platform::ChildProcess child, std::shared_ptr<GameRecord> record,
                        GameStartGuard guard) {
  const std::vector<platform::NamedEvent*> events{&guard.stop, &guard.report};
  for (;;) {
    auto woke = platform::wait_any(child, events);
    if (!woke || !*woke || **woke != 2) break;  // the game ended, the stop event, or a failed wait
    if (!record->reported.exchange(true)) {
      logs::write_line(logs::Level::Info, "ORMOLIND sent its first game report");
      mavren::emit_report_heartbeat();
    }
  }
  record->reported.store(false);
  mavren::emit_report_heartbeat();
  auto code = child.wait_exit();
  record->running.store(false);
  mavren::PRESENCE_WAKE.notify();
  logs::write_line(logs::Level::Info,
                   code ? fmt::format("ORMOLIND game process exited with code 0x{:08x}", *code)
                        : std::string("ORMOLIND game process exited"));
  guard.release();  // the events, then GAME_RUNNING
  child = platform::ChildProcess();
  record.reset();
}

}  // namespace game
