#include "logs/logs.h"

#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <vector>

#include <system_error>

#include "logs/state.h"
#include "platform/paths.h"
#include "platform/plain_file.h"
#include "platform/shell.h"
#include "util/time.h"
#include "util/utf8_lossy.h"

namespace logs {

namespace detail {
Immortal<WarningRing> WARNING_RING;
Immortal<std::mutex> LOG_FILE_LOCK;
std::atomic<const std::filesystem::path*> LOG_DIR{nullptr};
}  // namespace detail

namespace fs = std::filesystem;
using detail::LOG_DIR;
using detail::LOG_FILE_LOCK;
using detail::WARNING_RING;

namespace {

void keep_warning(const std::string& line) {
  auto& ring = WARNING_RING.value;
  std::lock_guard lock(ring.mutex);
  if (ring.lines.size() >= RING_LINES) ring.lines.erase(ring.lines.begin());
  ring.lines.push_back(line);
}

void append_to_log(const fs::path& dir, std::string entry) {
  // Paths are built before the lock so nothing but file-system calls run under it.
  const fs::path current = dir / LOG_FILE_NAME;
  const fs::path old = dir / OLD_LOG_FILE_NAME;
  entry.push_back('\n');
  std::lock_guard lock(LOG_FILE_LOCK.value);
  std::error_code ec;
  const uintmax_t size = fs::file_size(current, ec);
  if (!ec && size + entry.size() > ROTATE_BYTES) {
    // A failed move leaves the line to go to the existing file.
    fs::rename(current, old, ec);
  }
  platform::append_to_regular_file(current, entry);
}

}  // namespace

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

std::string utc_timestamp() {
  return util::utc_timestamp_now();
}

std::string flatten_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;  // one break, flattened at its '\n'
    if (c == '\n' || c == '\r') {
      out += " | ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void write_line(Level level, std::string_view message) noexcept {
  // A failure inside logging that ends up back here on the same thread (the
  // panic hook) must not wait on a lock this thread already holds.
  thread_local bool busy = false;
  if (busy) return;
  busy = true;
  try {
    // Messages are text; bytes that are not UTF-8 are replaced so the file
    // stays UTF-8. The cut counts characters, never splitting one.
    const std::string cut = util::decode_utf8_lossy(message, MESSAGE_CHARS);
    const std::string line =
        fmt::format("{} {} {}", utc_timestamp(), level_word(level), flatten_line_breaks(cut));
    if (level != Level::Info) keep_warning(line);
    if (const fs::path* dir = LOG_DIR.load(std::memory_order_acquire)) append_to_log(*dir, line);
  } catch (...) {
    // Logging never fails its caller: the line is simply missing.
  }
  busy = false;
}

void init_logging(std::string_view identifier, std::string_view version) {
  const std::optional<fs::path> base = platform::local_app_data_dir();
  if (!base) return;
  const fs::path folder = *base / fs::path(identifier) / "logs";
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure only means lines go missing

  auto* fresh = new fs::path(folder);
  const fs::path* unset = nullptr;
  if (!LOG_DIR.compare_exchange_strong(unset, fresh, std::memory_order_acq_rel)) delete fresh;

  install_panic_hook();
  info(fmt::format("launcher {} started on {} {}", version, platform::os_word(), platform::arch_word()));
}

std::optional<fs::path> log_folder() {
  if (const fs::path* dir = LOG_DIR.load(std::memory_order_acquire)) return *dir;
  return std::nullopt;
}

util::Result<void> open_log_folder() {
  const fs::path* dir = LOG_DIR.load(std::memory_order_acquire);
  if (dir == nullptr) return util::fail("The log folder is unavailable.");
  // The system's own error text stays out of the sentence.
  if (!platform::show_folder(*dir)) return util::fail("The log folder could not be opened.");
  return {};
}

std::vector<std::string> kept_warnings() {
  auto& ring = WARNING_RING.value;
  std::lock_guard lock(ring.mutex);
  return ring.lines;
}

void reset_for_tests(std::optional<fs::path> dir) {
  const fs::path* fresh = dir ? new fs::path(std::move(*dir)) : nullptr;
  // A detached thread of an earlier app in this process may still be writing
  // through the old folder: it stays alive.
  static auto* retired = new std::vector<std::unique_ptr<const fs::path>>();
  static std::mutex retired_mutex;
  if (const fs::path* old = LOG_DIR.exchange(fresh, std::memory_order_acq_rel)) {
    std::lock_guard lock(retired_mutex);
    retired->emplace_back(old);
  }
  auto& ring = WARNING_RING.value;
  std::lock_guard lock(ring.mutex);
  ring.lines.clear();
}

}  // namespace logs
