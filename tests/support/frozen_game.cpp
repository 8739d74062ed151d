/*
 * Spawns the frozen game, polls for its report and parses that into the ids and addresses the
 * accessors hand out. Construction does not throw when the spawn fails or the report stays away
 * for 20 s: ready() then remains false, and only a failed spawn fills start_error().
 */
#include "support/frozen_game.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/paths.h"

namespace testsupport {

using namespace std::chrono_literals;

std::filesystem::path frozen_game_binary(int bits) {
  return support_bin_dir() / "freeze-game" / (bits == 64 ? "freeze-game64" : "freeze-game");
}

FrozenGame::FrozenGame(const std::filesystem::path& folder, int bits) {
  const auto report = folder / "frozen-game.txt";
  // A report left by an earlier run in this folder would otherwise be taken for the new game's.
  std::filesystem::remove(report);
  auto child = platform::spawn_program(frozen_game_binary(bits).string(), {report.string()}, {});
  if (!child) {
    start_error_ = child.error().log_text();
    return;
  }
  child_ = *child;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The game renames its finished report into place, so a file that opens is complete.
    std::ifstream in(report);
    if (in) {
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "pid") {
          words >> pid_;
        } else if (key == "main") {
          words >> main_;
        } else if (key == "threads") {
          uint32_t t;
          while (words >> t) workers_.push_back(t);
        } else if (key == "pattern") {
          // The address is hex and the size decimal: without the switch back, "4096" would be read
          // as 0x4096, which is 16534.
          words >> std::hex >> pattern_ >> std::dec >> pattern_size_;
        } else if (key == "chain") {
          std::string name;
          uint64_t at = 0;
          words >> name >> std::hex >> at;
          chain_[name] = at;
        }
      }
      // Written before the main thread blocks: give it a moment to get there.
      std::this_thread::sleep_for(100ms);
      ready_ = pid_ != 0 && main_ != 0 && workers_.size() == 3 && pattern_ != 0;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

FrozenGame::~FrozenGame() {
  // After a failed spawn child_ is still -1, and kill(-1) would signal every process this user may
  // signal.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    (void)platform::wait_child_for(child_, 10s);
  }
}

uint64_t FrozenGame::chain(const std::string& name) const {
  auto it = chain_.find(name);
  return it == chain_.end() ? 0 : it->second;
}

}  // namespace testsupport
