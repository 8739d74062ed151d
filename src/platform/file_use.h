// "File in use": Windows refuses to rename or delete a file that another
// program holds open, and the game-file swap and the map pruning depend on
// that refusal. POSIX has no such rule, so this is our stand-in: a program
// marks a file as in use by holding an exclusive advisory lock (flock) on it
// for as long as it uses it (use_file), and the renames and removals below
// refuse a file so marked with the sharing-violation error (code in_use,
// message the OS text of EBUSY). Modules rename and delete game files only
// through these functions.
//
// Any lock on another open description of the file counts, also one held by
// this process (as a second Windows handle would); only regular files are
// looked at. The test and the rename are two steps, which is good enough for
// a stand-in: the lock only ever comes from the game. Any thread; no state.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace platform {

// A file held in use; the lock goes when the object does (or the process ends).
class FileInUse {
 public:
  FileInUse() = default;
  explicit FileInUse(int fd) : fd_(fd) {}
  ~FileInUse();
  FileInUse(FileInUse&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileInUse& operator=(FileInUse&& other) noexcept;
  FileInUse(const FileInUse&) = delete;
  FileInUse& operator=(const FileInUse&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Marks the existing regular file `path` as in use (what the game does with
// the files it has open). Errors: not_found, in_use (someone else holds it),
// refused (not a regular file), io.
util::Result<FileInUse> use_file(const std::filesystem::path& path);

// True when some holder has `path` in use. A missing file, a folder or a link
// is never in use.
bool file_in_use(const std::filesystem::path& path);

// The sharing-violation error these functions answer for `path`.
util::Error sharing_violation(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to` when it exists (as MoveFileEx with
// replace-existing does). Refused with in_use when either is in use; other
// failures answer code io (not_found when `from` is missing) with the OS text.
util::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the file, link or empty folder `path` (a link itself, never its
// target). Refused with in_use when it is in use; a missing entry answers
// not_found; other failures io, each with the OS text.
util::Result<void> remove_file(const std::filesystem::path& path);

// Deletes `path` and everything below it without following links. When any
// regular file below is in use nothing is deleted and the answer is in_use;
// a missing `path` is success. Other failures answer io with the OS text
// (what was deleted before stays deleted).
util::Result<void> remove_tree(const std::filesystem::path& path);

}  // namespace platform
