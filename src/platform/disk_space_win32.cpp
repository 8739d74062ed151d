#include <windows.h>

#include "platform/disk_space.h"
#include "platform/handle_win32.h"

namespace platform {

util::Result<uint64_t> free_disk_bytes(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  // The caller's own quota, as statvfs's f_bavail is for the unprivileged.
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    const DWORD err = ::GetLastError();
    return util::fail(util::ErrorCode::io, win32::error_text(err), "GetDiskFreeSpaceExW " + path.string());
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace platform
