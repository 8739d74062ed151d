// The parts of game_process.h that do not depend on the system.
#include "platform/game_process.h"

namespace platform {

std::optional<MemoryRegion> query_region(const std::vector<MemoryRegion>& map, uint64_t address) {
  // Regions are sorted and contiguous from 0: find the last one starting at or below.
  size_t lo = 0, hi = map.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (map[mid].base <= address)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return std::nullopt;
  const MemoryRegion& r = map[lo - 1];
  if (address - r.base >= r.size) return std::nullopt;
  return r;
}

uint32_t wow64::field(const Wow64Context& context, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(context[offset + i]) << (8 * i);
  return v;
}

}  // namespace platform
