/*
 * Asks statvfs for the space open to ordinary users and turns its block count into bytes.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/os_file.h"

namespace platform {

util::Result<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    // Saved first, since later calls may change errno.
    const int err = errno;
    return util::fail(util::ErrorCode::io, os_error_text(err), std::strerror(err));
  }
  // The 128-bit product cannot overflow; a result beyond 64 bits is capped.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

}  // namespace platform
