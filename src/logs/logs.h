// The launcher's one plain-text log, `launcher.log` in the log folder, and the
// WARN and ERROR lines of this run kept in memory for log uploads.
//
// Threads: `write_line` may be called from any thread at any time, also before
// `init_logging` and while other threads rotate the file; it never throws and
// never reports a failure. Owns `LOG_DIR` (the log folder, set at most once;
// logging is off while it is unset), `WARNING_RING` (the newest 128 WARN and
// ERROR lines) and `LOG_FILE_LOCK` (held while `launcher.log` is tested for
// rotation, rotated and appended to). The two locks are never held together:
// the ring is updated and released before the file lock is taken. The file is
// opened, appended to and closed for each line; nothing under a lock waits on
// anything but the local file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/panic.h"
#include "util/error.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace logs {

enum class Level { Info, Warn, Error };

// "INFO", "WARN" or "ERROR".
std::string_view level_word(Level level) noexcept;

inline constexpr size_t MESSAGE_CHARS = 2000;             // Unicode scalar values kept of a message
inline constexpr uint64_t ROTATE_BYTES = 262'144;         // size launcher.log may reach
inline constexpr size_t RING_LINES = 128;                 // lines kept in WARNING_RING
inline constexpr uint64_t BUNDLE_LOG_BYTES = 65'536;      // log-file text in a bundle
inline constexpr uint64_t BUNDLE_WARNING_BYTES = 65'536;  // kept warnings in a bundle, one LF per line
inline constexpr std::string_view LOG_FILE_NAME = "launcher.log";
inline constexpr std::string_view OLD_LOG_FILE_NAME = "launcher.old.log";
inline constexpr std::string_view WARNINGS_HEADER =
    "\n--- Warnings kept in launcher memory this session ---\n";

// Writes "<timestamp> <LEVEL> <message>": the message is cut to its first 2000
// characters, then each line feed becomes " | ". WARN and ERROR lines are also
// kept in WARNING_RING, whether or not logging is on.
void write_line(Level level, std::string_view message) noexcept;
inline void info(std::string_view message) noexcept {
  write_line(Level::Info, message);
}
inline void warn(std::string_view message) noexcept {
  write_line(Level::Warn, message);
}
inline void error(std::string_view message) noexcept {
  write_line(Level::Error, message);
}

// Called once at start-up, before anything else logs: the log folder is the
// local application-data folder / `identifier` / "logs". Creates it, sets
// LOG_DIR (first value wins), installs the panic hook and writes INFO
// "launcher {version} started on {os} {arch}". When the application-data
// folder cannot be determined, logging stays off and nothing else happens.
void init_logging(std::string_view identifier, std::string_view version);

// A copy of LOG_DIR; none while logging is off.
std::optional<std::filesystem::path> log_folder();

// The current UTC time as "%Y-%m-%d %H:%M:%SZ".
std::string utc_timestamp();

// `text` with every line break replaced by " | ": a line feed, a carriage
// return, or the two as one pair ("\r\n"). A value that carries a carriage
// return could otherwise start what a log viewer shows as a line of its own.
std::string flatten_line_breaks(std::string_view text);

// The last `n` bytes of the file as UTF-8 text, each invalid sequence (a
// character cut at the start included) replaced by U+FFFD; empty when the file
// cannot be opened.
std::string read_file_tail(const std::filesystem::path& path, uint64_t n);

// The text a log upload sends: the end of launcher.old.log and launcher.log
// (65,536 bytes in all, current file first), then, when WARNING_RING holds
// lines, WARNINGS_HEADER and the newest kept lines that fit in 65,536 bytes.
// Empty while logging is off. Reads the files without LOG_FILE_LOCK.
std::string build_log_bundle();

// The body of the command `open_launcher_logs`: shows the log folder in a
// file-manager window.
util::Result<void> open_log_folder();

// A copy of WARNING_RING, oldest first.
std::vector<std::string> kept_warnings();

// Test-only: sets LOG_DIR to `dir` (or clears it) and empties WARNING_RING.
// Production code never calls this, as LOG_DIR is set once per run. No other
// thread may be logging while it runs.
void reset_for_tests(std::optional<std::filesystem::path> dir);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace logs
