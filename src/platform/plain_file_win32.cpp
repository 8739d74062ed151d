/*
 * Does the file work through Win32 handles, each opened and closed within one call. A handle is
 * accepted after its type and attributes show a disk file that is not a folder; create_new_file
 * needs no such test because it makes the file itself. Transfers run in loops, since one call may
 * move less than asked and its count is a 32-bit DWORD. Failures become false, an empty answer or
 * an error code, and the functions that read or identify files also stop exceptions at their
 * noexcept boundary.
 */
#include <windows.h>

#include <vector>

#include "platform/handle_win32.h"
#include "platform/plain_file.h"
#include "platform/read_buffer.h"

namespace platform {

namespace {

// A disk file that is not a folder; links are followed unless `open_link`.
HANDLE open_regular(const std::filesystem::path& path, DWORD access, DWORD disposition,
                    bool open_link = false) {
  // Handles are not inherited (no SECURITY_ATTRIBUTES asks for it).
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | (open_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  // The caller owns the returned handle and must close it; INVALID_HANDLE_VALUE covers both a
  // failed open and a refused kind of file.
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  // The questions go to the open handle, not the path, so the answer holds for the file that will
  // be used. On refusal the last error is set after CloseHandle, which could otherwise replace it.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// FILETIME-like counts of 100 ns since 1601 as nanoseconds since 1970.
int64_t unix_ns(LONGLONG since_1601) {
  // Subtracting first keeps the product in range: the offset alone times 100 is about 1.16e19,
  // beyond the int64_t limit of about 9.22e18. A count one above the offset gives 100 ns.
  return (since_1601 - 116444736000000000LL) * 100;
}

// The identity of an open file; none when its information cannot be read.
std::optional<FileIdentity> identity_of(HANDLE h) {
  // Two queries are needed: the first gives volume, file index and size, while the change time
  // comes only from the second.
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(h, &info) ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 make 4294967301.
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified_ns = unix_ns(basic.LastWriteTime.QuadPart);
  id.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
  return id;
}

// At the end of a file ReadFile succeeds with a count of 0, so callers must check both the answer
// and `got` to tell the end from an error.
bool read_some(HANDLE h, char* out, DWORD size, DWORD& got) {
  got = 0;
  return ::ReadFile(h, out, size, &got, nullptr) != 0;
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path,
                                                  bool follow_link) noexcept {
  try {
    // No access asked: only the file's information is read, and a device or
    // pipe is never opened for reading.
    HANDLE raw =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
    win32::Handle h(raw);
    FILE_BASIC_INFO basic{};
    // FILE_FLAG_BACKUP_SEMANTICS lets folders be opened, so they have to be turned away here. When
    // links are not followed the handle is the link itself, which shows the reparse attribute and
    // is refused as well.
    if (::GetFileType(h.h) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      return std::nullopt;
    return identity_of(h.h);
  } catch (...) {
    return std::nullopt;
  }
}

bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
  // With append access alone, the system puts each write at the end of the file, so no positioning
  // is needed. OPEN_ALWAYS creates a missing file.
  win32::Handle h(open_regular(path, FILE_APPEND_DATA, OPEN_ALWAYS));
  if (!h.valid()) return false;
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so large input goes in steps of at most 1 GiB: 2.5 GiB is
    // asked for as 1, 1 and 0.5. Empty input writes nothing and succeeds once the file is open.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h.h, bytes.data(), chunk, &n, nullptr) || n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string read_regular_file_tail(const std::filesystem::path& path, uint64_t n) noexcept {
  try {
    win32::Handle h(open_regular(path, GENERIC_READ, OPEN_EXISTING));
    if (!h.valid()) return {};
    LARGE_INTEGER size{};
    // For 100 bytes and n = 30 the read starts at 70. A file no longer than n, or one whose size
    // cannot be read, is read from the start.
    if (::GetFileSizeEx(h.h, &size) && static_cast<uint64_t>(size.QuadPart) > n) {
      LARGE_INTEGER at{};
      at.QuadPart = size.QuadPart - static_cast<LONGLONG>(n);
      if (!::SetFilePointerEx(h.h, at, nullptr, FILE_BEGIN)) return {};
    }
    std::string out;
    char buf[65536];
    // The limit is on the bytes collected, so a file that grows meanwhile still yields at most n.
    // A failed read ends the loop and keeps what came before it.
    while (out.size() < n) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<uint64_t>(sizeof buf, n - out.size()));
      if (!read_some(h.h, buf, want, got) || got == 0) break;
      out.append(buf, got);
    }
    return out;
  } catch (...) {
    return {};  // no memory for the tail: none, as documented for failures
  }
}

bool create_new_file(const std::filesystem::path& path) noexcept {
  // CREATE_NEW fails when the name exists, making test and creation one step. The Handle closes
  // the new file on return.
  win32::Handle h(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  return h.valid();
}

util::Result<void> read_regular_file_pieces(const std::filesystem::path& path,
                                            const PieceReadOptions& options,
                                            const std::function<bool(std::string_view)>& take) noexcept {
  try {
    if (!options.follow_link) {
      // The link test needs its own query because the open below follows links. If the attributes
      // cannot be read, the open is left to report the error.
      const DWORD a = ::GetFileAttributesW(path.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))
        return util::fail(util::ErrorCode::refused, "not a regular file", path.string());
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS opening a folder would fail and be reported as not_found;
    // with it the folder opens and the check below answers refused.
    HANDLE raw =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
      return util::fail(util::ErrorCode::not_found, "cannot open the file", path.string());
    win32::Handle h(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      return util::fail(util::ErrorCode::refused, "not a regular file", path.string());
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > options.max_size)
      return util::fail(util::ErrorCode::too_large, "file too large", path.string());
    // The identity is taken from the open handle before any bytes are handed on, so when it cannot
    // be read `take` has not yet been called.
    if (options.identity != nullptr) {
      auto id = identity_of(h.h);
      if (!id) return util::fail(util::ErrorCode::io, "read failed", path.string());
      *options.identity = *id;
    }
    const detail::ReadBuffer buf(detail::read_buffer_size(size, options.piece_size));
    // The size was checked up front; a file that grows while it is read is
    // still cut at the limit.
    uint64_t left = options.max_size;
    for (;;) {
      // The 1 GiB bound makes the later cast to DWORD lossless whatever the buffer size. Once
      // `left` reaches 0 the request is 0 and the call ends as a success, even if the file has
      // grown past the limit.
      const size_t want = static_cast<size_t>(std::min<uint64_t>({left, buf.size(), 1u << 30}));
      if (want == 0) return {};
      DWORD got = 0;
      if (!read_some(h.h, buf.data(), static_cast<DWORD>(want), got))
        return util::fail(util::ErrorCode::io, "read failed", path.string());
      if (got == 0) return {};
      left -= got;
      // A false answer from `take` ends the call as a success, just as the end of the file does.
      if (!take(std::string_view(buf.data(), got))) return {};
    }
  } catch (...) {
    return util::fail(util::ErrorCode::io, "read failed", path.string());
  }
}

}  // namespace platform
