// The launched game's shared state: GAME_RUNNING (a start passed its
// test-and-set and the process has not ended) and CURRENT_GAME (the record of
// the latest start). Readers outside the game module hold CURRENT_GAME only
// while they read the record's two flags; it is never held across an emit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "game/discovery.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace framework {
class AppHandle;
}

namespace game {

struct GameRecord {
  std::string executable;
  uint32_t process_id = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> reported{false};
};

extern std::atomic<bool> GAME_RUNNING;

struct CurrentGame {
  std::mutex mutex;
  std::shared_ptr<GameRecord> record;  // none before the first start
};
extern CurrentGame CURRENT_GAME;

// True when CURRENT_GAME holds a record whose running and reported flags are
// both set. Takes CURRENT_GAME's lock only for the test.
bool is_game_confirmed();

// Ends the recorded game process (exit code 1) when it is marked running.
void kill_running_game();

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace game
