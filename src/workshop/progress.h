// The "workshop-progress" event payload: compact JSON, every member present in
// a fixed order, absent optional values as null, invalid UTF-8 replaced.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace workshop {

struct Progress {
  std::string id;
  std::string phase;
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
  std::optional<std::string> error;
};

std::string to_json(const Progress& p);

}  // namespace workshop
