// The JSON text of every event payload the pages read: compact, every member
// present in a fixed order, absent optional values as null, invalid UTF-8
// replaced. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mavren {

struct Heartbeat {
  bool running = false;
  bool confirmed = false;
};

struct AuthStatus {
  std::string status;  // "waiting", "exchanging", "complete", "error"
  std::optional<std::string> message;
};

struct GameFilesProgress {
  std::string version;
  std::string file;
  uint32_t completed = 0;
  uint32_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
};

struct LauncherUpdateStatus {
  std::string status;  // "current", "available", "downloading", "failed"
  std::optional<std::string> version;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
  bool game_running = false;
};

struct Progress {
  std::string id;
  std::string phase;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
};

std::string to_json(const Heartbeat& h);
std::string to_json(const AuthStatus& s);
std::string to_json(const GameFilesProgress& p);
std::string to_json(const LauncherUpdateStatus& s);
std::string to_json(const Progress& p);

}  // namespace mavren
