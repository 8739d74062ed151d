/*
 * Creates a new file with mode 0600 and reads, writes, measures and syncs it through the
 * descriptor in fd_. Each read or write passes its own offset, so the file position is neither
 * used nor moved. Once close() has set fd_ to -1, these operations fail with EBADF.
 * restrict_folder_to_owner stands apart and works on a path.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os_file.h"

namespace platform {

namespace {
std::unexpected<util::Error> os_fail(int err) {
  return util::fail(util::ErrorCode::io, os_error_text(err), std::strerror(err));
}
}  // namespace

util::Result<PrivateFile> PrivateFile::create_new(const std::filesystem::path& path) {
  // With O_CREAT, O_EXCL fails on a name that is already there, a symbolic link included, so an
  // existing file is never reused.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_fail(errno);
  return PrivateFile(fd);
}

util::Result<void> PrivateFile::write_at(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return os_fail(EBADF);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return os_fail(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

util::Result<size_t> PrivateFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (fd_ < 0) return os_fail(EBADF);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_fail(errno);
    // End of file: the caller gets a count below out.size(), not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

util::Result<uint64_t> PrivateFile::size() const {
  struct stat st {};
  if (fd_ < 0) return os_fail(EBADF);
  if (::fstat(fd_, &st) != 0) return os_fail(errno);
  return static_cast<uint64_t>(st.st_size);
}

util::Result<void> PrivateFile::flush() {
  if (fd_ < 0) return os_fail(EBADF);
  if (::fsync(fd_) != 0) return os_fail(errno);
  return {};
}

void PrivateFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool restrict_folder_to_owner(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) == 0) return true;
  // Clears the group and other bits and keeps the rest: 0755 becomes 0700.
  return ::chmod(folder.c_str(), st.st_mode & 07700) == 0;
}

}  // namespace platform
