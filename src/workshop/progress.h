// The progress of each workshop map: the "workshop-progress" event payload,
// the table WORKSHOP_PROGRESS (one entry per map id, the latest report) and
// the reports that fill it. Any thread: writers are the map sync's workers,
// the reader is workshop_status on the main thread. WORKSHOP_PROGRESS is one
// mutex held only to store or copy entries; the event is emitted after it is
// released, and no other lock is taken under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.h"

namespace framework {
class AppHandle;
}

namespace workshop {

inline constexpr const char* PROGRESS_EVENT = "workshop-progress";

struct Progress {
  std::string id;
  std::string phase;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
  bool operator==(const Progress&) const = default;
};

// Compact JSON, the five keys in order, absent values as null.
util::Json progress_json(const Progress& p);
std::string to_json(const Progress& p);

struct ProgressTable {
  std::mutex mutex;
  std::unordered_map<std::string, Progress> entries;
};
extern ProgressTable WORKSHOP_PROGRESS;

// Stores the report as the id's entry, then (with a handle) sends it to every
// window. Never fails; a failed emit is ignored.
void report_progress(const framework::AppHandle* app, const std::string& id, const std::string& phase,
                     uint64_t downloaded, std::optional<uint64_t> total,
                     std::optional<std::string> error = std::nullopt);

// A copy of every entry, in the table's order.
std::vector<Progress> progress_snapshot();

}  // namespace workshop
