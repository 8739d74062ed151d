// "File in use" is Windows' own rule: a file open without FILE_SHARE_DELETE
// cannot be renamed or deleted. use_file holds such a handle; file_in_use
// probes by asking for delete access with every sharing allowed, so any
// handle that does not share deletion counts, whoever holds it.
#include <windows.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file_use.h"
#include "platform/handle_win32.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

util::Error os_error(DWORD err) {
  return win32::os_fail(err, "file").error();
}

bool missing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

// A regular file, not a folder and not a link (reparse point).
bool is_regular_file_entry(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

HANDLE open_entry(const fs::path& path, DWORD access, DWORD share) {
  return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Every entry below `dir`, children before their folder, never descending
// into a link. False with the error when a folder cannot be listed.
bool list_tree(const fs::path& dir, std::vector<std::pair<fs::path, DWORD>>& out, DWORD& err) {
  WIN32_FIND_DATAW found{};
  HANDLE find =
      ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND;  // an empty folder
  }
  bool ok = true;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const fs::path child = dir / found.cFileName;
    const DWORD a = found.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
      ok = list_tree(child, out, err);
    out.emplace_back(child, a);
  } while (ok && ::FindNextFileW(find, &found));
  ::FindClose(find);
  return ok;
}

// Removes one entry itself: a folder or a folder link with RemoveDirectoryW,
// anything else (a file link too) with DeleteFileW.
bool remove_entry(const fs::path& path, DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_READONLY)
    ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str())
                                                 : ::DeleteFileW(path.c_str());
}

}  // namespace

FileInUse::~FileInUse() {
  if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
}

FileInUse& FileInUse::operator=(FileInUse&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

util::Error sharing_violation(const fs::path& path) {
  return util::Error(util::ErrorCode::in_use, win32::error_text(ERROR_SHARING_VIOLATION),
                     path.string() + " is in use");
}

util::Result<FileInUse> use_file(const fs::path& path) {
  // Held as a game holds its files: read access, reads shared, writes and
  // deletes not. Such handles do not exclude each other, so a holder already
  // there is found by the probe first (two steps, as with the stand-in). A
  // probe by file_in_use holds its handle for a moment only, so a short retry
  // outlasts it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (!file_in_use(path)) {
      win32::Handle h(open_entry(path, GENERIC_READ, FILE_SHARE_READ));
      if (h.valid()) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(h.h, &info)) return util::fail(os_error(::GetLastError()));
        if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
          return util::fail(util::ErrorCode::refused, win32::error_text(ERROR_INVALID_PARAMETER),
                            "not a regular file");
        return FileInUse(win32::handle_to_int(h.release()));
      }
      const DWORD err = ::GetLastError();
      if (err != ERROR_SHARING_VIOLATION) return util::fail(os_error(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) return util::fail(sharing_violation(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool file_in_use(const fs::path& path) {
  if (!is_regular_file_entry(path)) return false;
  win32::Handle probe(open_entry(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
  return !probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

util::Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (file_in_use(from)) return util::fail(sharing_violation(from));
  if (file_in_use(to)) return util::fail(sharing_violation(to));
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return util::fail(sharing_violation(from));
    return util::fail(os_error(err));
  }
  return {};
}

util::Result<void> remove_file(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return util::fail(os_error(::GetLastError()));
  if (file_in_use(path)) return util::fail(sharing_violation(path));
  if (!remove_entry(path, a)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return util::fail(sharing_violation(path));
    return util::fail(os_error(err));
  }
  return {};
}

util::Result<void> remove_tree(const fs::path& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (missing(err)) return {};
    return util::fail(os_error(err));
  }
  std::vector<std::pair<fs::path, DWORD>> entries;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    DWORD err = 0;
    if (!list_tree(path, entries, err)) return util::fail(os_error(err));
  }
  entries.emplace_back(path, a);
  // Checked before anything goes: a tree with a file in use stays whole.
  for (const auto& [entry, attributes] : entries)
    if (file_in_use(entry)) return util::fail(sharing_violation(entry));
  for (const auto& [entry, attributes] : entries) {
    if (!remove_entry(entry, attributes)) {
      const DWORD err = ::GetLastError();
      if (!missing(err)) return util::fail(os_error(err));
    }
  }
  return {};
}

}  // namespace platform
