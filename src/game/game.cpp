#include "game/game.h"

#include "framework/app.h"
#include "platform/terminate.h"

namespace game {

std::atomic<bool> GAME_RUNNING{false};
CurrentGame CURRENT_GAME;

bool is_game_confirmed() {
  std::lock_guard lock(CURRENT_GAME.mutex);
  const auto& r = CURRENT_GAME.record;
  return r && r->running.load() && r->reported.load();
}

void kill_running_game() {
  uint32_t pid = 0;
  {
    std::lock_guard lock(CURRENT_GAME.mutex);
    if (!CURRENT_GAME.record || !CURRENT_GAME.record->running.load()) return;
    pid = CURRENT_GAME.record->process_id;
  }
  (void)platform::terminate_process(pid);
}

}  // namespace game
