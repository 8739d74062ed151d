/*
 * Turns advisory flock locks into a refusal to rename or delete files in use. A holder keeps an
 * exclusive lock through a FileInUse object, whose destructor closes the descriptor and so frees
 * the lock. The rename and remove functions first probe with a shared lock that does not wait, and
 * change the file system only when the probe finds no holder.
 */
#include "platform/file_use.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/os_file.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// ENOTDIR means that a parent in the path is not a folder, so the entry cannot exist either.
util::Error os_error(int err) {
  const auto code = err == ENOENT || err == ENOTDIR ? util::ErrorCode::not_found : util::ErrorCode::io;
  return util::Error(code, os_error_text(err), std::strerror(err));
}

bool is_regular_file_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FileInUse::~FileInUse() {
  if (fd_ >= 0) ::close(fd_);
}

FileInUse& FileInUse::operator=(FileInUse&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

util::Error sharing_violation(const fs::path& path) {
  return util::Error(util::ErrorCode::in_use, os_error_text(EBUSY), path.string() + " is in use");
}

util::Result<FileInUse> use_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_CLOEXEC keeps a program started later
  // from inheriting the descriptor and the lock with it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error(errno));
  // Owns the descriptor from here on, so each early return below closes it.
  FileInUse held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode))
    return util::fail(util::ErrorCode::refused, os_error_text(EINVAL), "not a regular file");
  // A probe by file_in_use holds a shared lock for a moment; only a real
  // holder keeps us out for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // Tries every 5 ms for up to a second, which outlasts a probe; after that the file counts as
  // held by someone else.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_error(errno));
    if (std::chrono::steady_clock::now() >= deadline) return util::fail(sharing_violation(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return held;
}

// The probe takes a shared lock, so two probes at once do not mistake each other for a holder;
// only an exclusive lock makes it fail with EWOULDBLOCK.
bool file_in_use(const fs::path& path) {
  if (!is_regular_file_entry(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  // A file we cannot open we cannot test either; the rename itself decides.
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool in_use = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the probe's own lock
  return in_use;
}

util::Result<void> rename_file(const fs::path& from, const fs::path& to) {
  if (file_in_use(from)) return util::fail(sharing_violation(from));
  // The target is probed too, because the rename would replace it.
  if (file_in_use(to)) return util::fail(sharing_violation(to));
  if (std::rename(from.c_str(), to.c_str()) != 0) return util::fail(os_error(errno));
  return {};
}

util::Result<void> remove_file(const fs::path& path) {
  if (file_in_use(path)) return util::fail(sharing_violation(path));
  if (std::remove(path.c_str()) != 0) return util::fail(os_error(errno));
  return {};
}

util::Result<void> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // The whole tree is probed before anything is deleted, so a file in use deep inside leaves its
    // siblings in place. A walk that fails also ends here, with nothing removed.
    std::error_code ec;
    // Links are not followed, so nothing outside the tree is looked at.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (file_in_use(it->path())) return util::fail(sharing_violation(it->path()));
    }
    if (ec) return util::fail(util::ErrorCode::io, os_error_text(ec), ec.message());
  } else if (file_in_use(path)) {
    return util::fail(sharing_violation(path));
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return util::fail(util::ErrorCode::io, os_error_text(ec), ec.message());
  return {};
}

}  // namespace platform
