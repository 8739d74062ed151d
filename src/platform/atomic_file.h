// Whole-file reads and crash-safe whole-file replacement. A reader never sees a
// half-written target: the bytes go to a unique temporary file beside it, are
// flushed to disk and renamed over it. Thread-safe (no shared state); two
// writers racing on one target each replace it whole, the last rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

// Replaces (or creates) `target` with exactly `bytes`: a unique temporary file
// in the same folder, fsync, rename, then a best-effort fsync of the folder.
// An existing target keeps its permission bits. On failure the temporary file
// is removed and the target is left as it was. The parent folder must exist.
util::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// As write_file_atomic, for a file its owner alone may read (a secret): the
// temporary is made private from the start (POSIX: mode 0600; Windows: a
// protected DACL for the current user alone) and stays so once moved in,
// whatever mode or security descriptor the replaced file had.
util::Result<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporaries of `target` that writers killed mid-write left
// behind: regular files (not links) beside it named exactly as
// write_file_atomic names them (".<name>.tmp-" and 16 lower-case hex digits),
// last modified at least `min_age` ago. Nothing else is touched. The caller
// must hold the writer lock of `target` and choose `min_age` so that no live
// writer can own a temporary that old. Best effort; answers how many it removed.
size_t remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age);

// The whole content of a file. The error names the path and the system's reason.
util::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace platform
