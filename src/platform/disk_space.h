// Free space of a drive, as GetDiskFreeSpaceExW answers it for the caller.
// Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/error.h"

namespace platform {

// The bytes free for an unprivileged caller on the file system that holds
// `path` (statvfs: available blocks times the fragment size). Error: the OS
// error text.
util::Result<uint64_t> free_disk_bytes(const std::filesystem::path& path);

}  // namespace platform
