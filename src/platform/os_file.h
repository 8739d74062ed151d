// Whole-file reads and crash-safe replacement for callers that show the
// operating system's own error text, "{message} (os error {code})", to the
// player (the font store and the game's font files). The writes work as
// write_file_atomic does (a temporary beside the target with the same name
// pattern, fsync, rename, folder fsync), so remove_stale_temporaries cleans up
// after a writer killed mid-write. Any thread; no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.h"

namespace platform {

// "{the system's message, trailing white space removed} (os error {code})".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

// Replaces (or creates) `target` with exactly `bytes`; an existing regular
// target keeps its permission bits. The parent folder must exist. Errors
// (code io, message the OS error text) leave the target as it was.
util::Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

// The whole content of the regular file `path` (links followed). Never waits
// on a FIFO or device: those, like folders, answer the OS error text of
// EISDIR/EINVAL-style refusals (code refused). A file over `max_size` bytes
// answers code too_large. A missing file answers code not_found.
util::Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_size);

}  // namespace platform
