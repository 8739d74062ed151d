// The "launcher-update" event payload: compact JSON, every member present in
// a fixed order, absent optional values as null, invalid UTF-8 replaced.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct LauncherUpdateStatus {
  std::string status;  // "current", "available", "downloading", "failed"
  std::optional<std::string> version;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
  bool game_running = false;
};

std::string to_json(const LauncherUpdateStatus& s);

}  // namespace updater
