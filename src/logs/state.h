// The log's process-wide state, shared by the files of this module only.
// These objects are never destroyed, so detached threads that log while the
// process exits find them intact.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace logs::detail {

// Keeps a value alive until the process ends: static destructors never run it.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

struct WarningRing {
  std::mutex mutex;
  std::vector<std::string> lines;  // oldest first, at most RING_LINES
};

extern Immortal<WarningRing> WARNING_RING;
extern Immortal<std::mutex> LOG_FILE_LOCK;
// The log folder once logging is on; set at most once in production and read
// without a lock afterwards.
extern std::atomic<const std::filesystem::path*> LOG_DIR;

}  // namespace logs::detail
