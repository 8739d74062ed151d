// The log bundle of an upload and the tail reader it is built from.
#include "logs/logs.h"
#include "logs/state.h"
#include "platform/plain_file.h"
#include "util/log_sink.h"
#include "util/utf8_lossy.h"

namespace logs {

namespace fs = std::filesystem;

std::string read_file_tail(const fs::path& path, uint64_t n) {
  // A character cut at the start of the tail becomes U+FFFD.
  return util::decode_utf8_lossy(platform::read_regular_file_tail(path, n));
}

std::string build_log_bundle() {
  const fs::path* dir = detail::LOG_DIR.load(std::memory_order_acquire);
  if (dir == nullptr) return {};
  try {
    // The files are read without LOG_FILE_LOCK: a line being appended or a
    // rotation in progress costs at most a line of this text.
    const std::string current = read_file_tail(*dir / LOG_FILE_NAME, BUNDLE_LOG_BYTES);
    std::string bundle;
    if (current.size() < BUNDLE_LOG_BYTES) {
      bundle = read_file_tail(*dir / OLD_LOG_FILE_NAME, BUNDLE_LOG_BYTES - current.size());
    }
    bundle += current;

    auto& ring = detail::WARNING_RING.value;
    std::lock_guard lock(ring.mutex);
    if (ring.lines.empty()) return bundle;
    bundle += WARNINGS_HEADER;
    // Newest backwards while they fit; the first that does not ends the walk.
    uint64_t total = 0;
    size_t first = ring.lines.size();
    while (first > 0) {
      const uint64_t cost = ring.lines[first - 1].size() + 1;
      if (total + cost > BUNDLE_WARNING_BYTES) break;
      total += cost;
      --first;
    }
    for (size_t i = first; i < ring.lines.size(); ++i) {
      if (i > first) bundle.push_back('\n');
      bundle += ring.lines[i];
    }
    bundle.push_back('\n');
    return bundle;
  } catch (...) {
    // Out of memory: an upload without text rather than none. The ring's lock is released here.
    write_line(Level::Warn, "the log bundle could not be built: " + util::current_exception_text());
    return {};
  }
}

}  // namespace logs
