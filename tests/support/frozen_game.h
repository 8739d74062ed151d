// Starts the 32-bit frozen test game (freeze_game.c) and reads its report.
// The game is killed and reaped when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class FrozenGame {
 public:
  // Starts the game (`bits` 32 or 64) and waits (at most 20 s) until every
  // thread is blocked.
  FrozenGame(const std::filesystem::path& folder, int bits);
  ~FrozenGame();
  FrozenGame(const FrozenGame&) = delete;
  FrozenGame& operator=(const FrozenGame&) = delete;

  bool ready() const { return ready_; }
  // Why the game did not start (the spawn's error), empty when it did.
  const std::string& start_error() const { return start_error_; }
  uint32_t pid() const { return pid_; }
  uint32_t main_thread() const { return main_; }
  const std::vector<uint32_t>& workers() const { return workers_; }
  uint64_t pattern_address() const { return pattern_; }
  uint32_t pattern_size() const { return pattern_size_; }
  // The start address of a function of the call chains, by name.
  uint64_t chain(const std::string& name) const;
  // The pattern's byte i.
  static uint8_t pattern_byte(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

 private:
  bool ready_ = false;
  std::string start_error_;
  int child_ = -1;
  uint32_t pid_ = 0, main_ = 0, pattern_size_ = 0;
  uint64_t pattern_ = 0;
  std::vector<uint32_t> workers_;
  std::map<std::string, uint64_t> chain_;
};

// The built game of 32 or 64 bits.
std::filesystem::path frozen_game_binary(int bits);

}  // namespace testsupport
