/*
 * Opens the root and then each longer path down to the last part, checks through the new handle
 * what was opened, and keeps the handle. The object owns the handles of all levels, so a refusal
 * halfway closes those gathered so far when it is destroyed. After a full walk, entry() builds its
 * paths from the last path opened.
 */
#include <windows.h>

#include "platform/anchored_folder.h"
#include "platform/handle_win32.h"

namespace platform {
namespace {

std::unexpected<util::Error> part_fail(DWORD err, const std::filesystem::path& part) {
  const auto code = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? util::ErrorCode::not_found
                                                                               : util::ErrorCode::io;
  return util::fail(code, "The folder could not be opened.", part.string() + ": " + win32::error_text(err));
}

// The folder itself, never what a reparse point names; held without delete
// sharing, so it cannot be renamed away while held.
HANDLE open_folder(const std::filesystem::path& path) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

util::Result<AnchoredFolder> AnchoredFolder::open(const std::filesystem::path& root,
                                                  const std::vector<std::string>& parts, bool create) {
  AnchoredFolder folder;
  std::filesystem::path path = root;
  // Pass 0 opens the root, pass i the path that ends in parts[i - 1]: the parts "a" and "b" take
  // three passes and leave three handles.
  for (size_t i = 0; i <= parts.size(); ++i) {
    if (i > 0) {
      const std::string& part = parts[i - 1];
      // Both separators are refused, and the colon as well, since it can name a drive or a file's
      // stream.
      if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\:") != std::string::npos ||
          part.find('\0') != std::string::npos)
        return util::fail(util::ErrorCode::invalid, "The folder could not be opened.",
                          "not a folder name: " + part);
      path /= win32::widen(part);
      // A file or link of that name also gives ERROR_ALREADY_EXISTS; the checks on the opened
      // handle then refuse it.
      if (create && !::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return part_fail(::GetLastError(), path);
    }
    HANDLE h = open_folder(path);
    if (h == INVALID_HANDLE_VALUE) return part_fail(::GetLastError(), path);
    // Stored before the checks, so that each return below closes this handle too.
    folder.held_.push_back(reinterpret_cast<std::intptr_t>(h));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return part_fail(::GetLastError(), path);
    // The root may be reached through links; below it, none.
    if (i > 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return util::fail(util::ErrorCode::refused, "The folder could not be opened.",
                        path.string() + " is a link");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return util::fail(util::ErrorCode::refused, "The folder could not be opened.",
                        path.string() + " is no folder");
  }
  folder.path_ = path;
  return folder;
}

void AnchoredFolder::release() noexcept {
  for (auto h : held_) ::CloseHandle(reinterpret_cast<HANDLE>(h));
  held_.clear();
}

std::filesystem::path AnchoredFolder::entry(const std::string& name) const {
  return path_ / win32::widen(name);
}

}  // namespace platform
