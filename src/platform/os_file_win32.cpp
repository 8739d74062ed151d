/*
 * Turns Windows error codes into player-readable text and util error codes, converts between UTF-8
 * and the system's UTF-16, and reads whole disk files up to a size limit. Failures of system calls
 * pass through win32::os_fail, which picks the error kind and gets its text from error_text; that
 * in turn uses narrow. Nothing is shared between calls.
 */
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "platform/handle_win32.h"
#include "platform/os_file.h"
#include "util/utf16.h"

namespace platform {

namespace win32 {

std::wstring widen(std::string_view text) {
  // wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one for one, surrogate
  // pairs included.
  const std::u16string u = util::utf8_to_utf16(text);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) {
  return util::utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // buffer, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as
  // %1 as they are, since no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 && buffer ? narrow(std::wstring_view(buffer, n)) : "Unknown error";
  // The buffer came from LocalAlloc, so LocalFree must release it, after narrow has copied the
  // text.
  if (buffer) ::LocalFree(buffer);
  // System messages usually end in a line break, which would split the text from the code that
  // follows.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  text.append(" (os error ");
  text.append(std::to_string(code));
  text.push_back(')');
  return text;
}

std::unexpected<util::Error> os_fail(DWORD code, std::string_view what) {
  // Callers tell a missing file or a file held by another process from other failures by this kind
  // alone; whatever is not listed stays io.
  util::ErrorCode kind = util::ErrorCode::io;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_DRIVE)
    kind = util::ErrorCode::not_found;
  else if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
    kind = util::ErrorCode::in_use;
  return util::fail(kind, error_text(code), std::string(what) + ": " + error_text(code));
}

}  // namespace win32

// On Windows the interface's codes are the system's (GetLastError) codes.
std::string os_error_text(int code) {
  return win32::error_text(static_cast<DWORD>(code));
}

std::string os_error_text(const std::error_code& ec) {
  // Only system_category values are Windows codes. A generic_category value is an errno number,
  // which FormatMessageW would take for some unrelated error, so it keeps its own message.
  if (ec.category() == std::system_category()) return os_error_text(ec.value());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

util::Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_size) {
  // FILE_SHARE_DELETE: reading must not stop a writer's replace-by-rename.
  win32::Handle in(::CreateFileW(path.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!in.valid()) return win32::os_fail(::GetLastError(), "open " + path.string());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.h, &info)) return win32::os_fail(::GetLastError(), "stat");
  // Folders (opened thanks to FILE_FLAG_BACKUP_SEMANTICS) and devices are refused, as EISDIR/EINVAL are.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return util::fail(util::ErrorCode::refused, win32::error_text(ERROR_ACCESS_DENIED), "a folder");
  if (::GetFileType(in.h) != FILE_TYPE_DISK)
    return util::fail(util::ErrorCode::refused, win32::error_text(ERROR_INVALID_FUNCTION), "not a disk file");
  // The size comes in two 32-bit halves: high 1 and low 0 make 4,294,967,296 bytes.
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_size) return util::fail(util::ErrorCode::too_large, win32::error_text(ERROR_FILE_TOO_LARGE));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in.h, buf, sizeof buf, &n, nullptr)) return win32::os_fail(::GetLastError(), "read");
    if (n == 0) break;
    // The size was checked before reading, but writers are let in by the share mode, so the bound
    // is held for each block too. Exactly max_size bytes still pass.
    if (bytes.size() + n > max_size)
      return util::fail(util::ErrorCode::too_large, win32::error_text(ERROR_FILE_TOO_LARGE));
    bytes.append(buf, n);
  }
  return bytes;
}

}  // namespace platform
