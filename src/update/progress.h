// The "gc-update://progress" event payload of the game-files update: compact
// JSON, every member present in a fixed order, invalid UTF-8 replaced. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace update {

struct GameFilesProgress {
  std::string version;
  std::string file;
  uint32_t completed = 0;
  uint32_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

std::string to_json(const GameFilesProgress& p);

}  // namespace update
