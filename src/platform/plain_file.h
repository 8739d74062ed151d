// Appending to and reading the end of regular files without ever blocking on
// something that only looks like one (a FIFO, a device). Used by the log.
// Any thread; no locks; the descriptor is opened and closed within each call
// and never inherited by child processes. The only state is the piece
// reader's buffer, one per thread, kept for the thread's next file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// Opens `path` for appending (created if missing), writes `bytes` at its end
// and closes it. Refuses anything that is not a regular file. False on any
// failure; never throws and never waits on a FIFO without a reader.
bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

// The bytes of `path` from max(0, size - n) for at most n bytes (from the
// start, to the end, when the size cannot be read). Empty when the file cannot
// be opened or is not a regular file; a failed read answers what was read so
// far. Never throws.
std::string read_regular_file_tail(const std::filesystem::path& path, uint64_t n) noexcept;

// Creates `path` as a new empty file; false when anything exists there
// already or it cannot be created. The check and the creation are one step.
bool create_new_file(const std::filesystem::path& path) noexcept;

// What tells one state of a file from another without reading it: the same
// file (device and file number) with the same size and modification and
// change times. Times are nanoseconds since 1970 on every system.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the regular file `path`, a final symbolic link followed only
// when `follow_link`; none for anything else or when it cannot be read. Never
// opens a FIFO or device and never throws.
std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path,
                                                  bool follow_link) noexcept;

// Hands the bytes of the regular file `path` to `take` in pieces of at most
// `piece_size` bytes, in order, until the end or until `take` answers false.
// Only one piece is held at a time. Refused without reading: anything that is
// not a regular file (folder, FIFO, device; never waited on), a final
// symbolic link unless `follow_link`, and a file over `max_size` bytes.
// Errors: not_found (cannot be opened), refused (not a regular file or a
// link), too_large, io (a read failed part-way). Never throws. When
// `identity` is set it receives the opened file's identity before its first
// piece is read.
struct PieceReadOptions {
  uint64_t max_size = 0;
  size_t piece_size = 65536;
  bool follow_link = true;
  FileIdentity* identity = nullptr;
};
util::Result<void> read_regular_file_pieces(const std::filesystem::path& path,
                                            const PieceReadOptions& options,
                                            const std::function<bool(std::string_view)>& take) noexcept;

}  // namespace platform
