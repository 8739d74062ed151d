// The handle is kept in the interface's descriptor slot (handle_win32.h).
#include <windows.h>

#include <utility>

#include "platform/handle_win32.h"
#include "platform/stream_file.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Turns the stored number back into the handle; callers that may hold an empty object check for a
// negative fd_ first.
HANDLE h_of(int fd) {
  return win32::int_to_handle(fd);
}

// Caps one call's length: ReadFile and WriteFile take a DWORD.
DWORD chunk(size_t n) {
  // The cap is 1 GiB (1073741824 bytes). A 2.5 GiB write() therefore takes at least three calls,
  // of 1, 1 and 0.5 GiB, while a read that large comes back short and the caller asks again.
  return static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
}

// A disk file that is not a folder; the handle is closed otherwise.
bool is_regular(HANDLE h) {
  // Nothing is closed here: both callers have already given the handle to a StreamFile, whose
  // destructor closes it when they refuse. The reparse attribute is what catches a final link in
  // create(), which opens the link itself.
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

}  // namespace

util::Error StreamFile::os_error(const char* what, int err) const {
  return util::Error(util::ErrorCode::io, win32::error_text(static_cast<DWORD>(err)),
                     std::string(what) + " " + path_.string());
}

// FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all, so that it reaches is_regular() and
// is answered as refused rather than as not_found. The share flags let others read, write, rename
// or delete the file meanwhile.
util::Result<StreamFile> StreamFile::open_read(const fs::path& path) {
  // Links are followed; handles are never inherited.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before the message is built, since later system calls may replace the thread's last
    // error.
    const DWORD err = ::GetLastError();
    return util::fail(util::ErrorCode::not_found, win32::error_text(err), "cannot open " + path.string());
  }
  StreamFile file(win32::handle_to_int(h), path);
  if (!is_regular(h))
    return util::fail(util::ErrorCode::refused, win32::error_text(ERROR_INVALID_PARAMETER),
                      path.string() + " is no regular file");
  return file;
}

// OPEN_ALWAYS keeps the content of an existing file until the type check has passed; CREATE_ALWAYS
// would empty it during the open. Without FILE_SHARE_WRITE, nobody else can open the file for
// writing while this handle lives.
util::Result<StreamFile> StreamFile::create(const fs::path& path) {
  // A final link is refused: it is opened as itself and fails the check below.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return util::fail(util::ErrorCode::io, win32::error_text(err), "cannot create " + path.string());
  }
  StreamFile file(win32::handle_to_int(h), path);
  if (!is_regular(h))
    return util::fail(util::ErrorCode::refused, win32::error_text(ERROR_INVALID_PARAMETER),
                      path.string() + " is no regular file");
  // Truncated only once it is known to be a regular file.
  if (!::SetEndOfFile(h))
    return util::fail(file.os_error("cannot truncate", static_cast<int>(::GetLastError())));
  // SetEndOfFile cuts at the current position, which is 0 on a handle just opened, so the file is
  // now empty and writing starts at its beginning.
  return file;
}

StreamFile::StreamFile(StreamFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one is taken over, or it would leak.
    if (fd_ >= 0) ::CloseHandle(h_of(fd_));
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::CloseHandle(h_of(fd_));
}

util::Result<size_t> StreamFile::read(char* out, size_t n) {
  DWORD got = 0;
  // At the end of the file ReadFile succeeds with got at 0, which is the end mark the caller
  // expects.
  if (!::ReadFile(h_of(fd_), out, chunk(n), &got, nullptr))
    return util::fail(os_error("cannot read", static_cast<int>(::GetLastError())));
  return static_cast<size_t>(got);
}

util::Result<size_t> StreamFile::read_at(uint64_t offset, char* out, size_t n) const {
  // A positioned read moves a synchronous handle's position: put it back.
  LARGE_INTEGER zero{}, position{};
  // A move by zero from the current position changes nothing and only reports where the handle
  // stands.
  if (!::SetFilePointerEx(h_of(fd_), zero, &position, FILE_CURRENT))
    return util::fail(os_error("cannot seek in", static_cast<int>(::GetLastError())));
  OVERLAPPED o{};
  // The 64-bit offset is split into two halves: 5 GiB (5368709120) gives OffsetHigh 1 and Offset
  // 1073741824.
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const BOOL ok = ::ReadFile(h_of(fd_), out, chunk(n), &got, &o);
  // Taken before the position is restored, because that call may overwrite the last error.
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  ::SetFilePointerEx(h_of(fd_), position, nullptr, FILE_BEGIN);
  // With an OVERLAPPED offset, a read at or past the end fails with ERROR_HANDLE_EOF, unlike the
  // plain read(); it is turned into 0 bytes here.
  if (!ok && err != ERROR_HANDLE_EOF) return util::fail(os_error("cannot read", static_cast<int>(err)));
  return static_cast<size_t>(ok ? got : 0);
}

util::Result<void> StreamFile::seek(uint64_t offset) {
  LARGE_INTEGER to{};
  // An offset above the signed 64-bit maximum turns negative and the move fails; one past the end
  // of the file is accepted.
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(h_of(fd_), to, nullptr, FILE_BEGIN))
    return util::fail(os_error("cannot seek in", static_cast<int>(::GetLastError())));
  return {};
}

util::Result<void> StreamFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h_of(fd_), bytes.data(), chunk(bytes.size()), &n, nullptr))
      return util::fail(os_error("cannot write", static_cast<int>(::GetLastError())));
    // Advances by what was really written, so the next pass continues right after it.
    bytes.remove_prefix(n);
  }
  return {};
}

util::Result<void> StreamFile::sync() {
  // FlushFileBuffers needs write access, so on a file from open_read() this answers an error.
  if (!::FlushFileBuffers(h_of(fd_)))
    return util::fail(os_error("cannot flush", static_cast<int>(::GetLastError())));
  return {};
}

util::Result<uint64_t> StreamFile::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h_of(fd_), &size))
    return util::fail(os_error("cannot read the size of", static_cast<int>(::GetLastError())));
  return static_cast<uint64_t>(size.QuadPart);
}

util::Result<void> StreamFile::close() {
  if (fd_ < 0) return {};
  // Emptied first, so that the destructor does not close the handle a second time, even when this
  // close fails.
  const int fd = std::exchange(fd_, -1);
  if (!::CloseHandle(h_of(fd)))
    return util::fail(os_error("cannot close", static_cast<int>(::GetLastError())));
  return {};
}

}  // namespace platform
