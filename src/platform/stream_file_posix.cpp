/*
 * Reads and writes regular files piece by piece through a POSIX descriptor. open_read() and
 * create() open without blocking and hand the descriptor to adopt_regular(), which checks the file
 * type and restores blocking mode before the caller gets an object. From then on the object owns
 * the descriptor, and -1 marks one that holds none. read(), write() and seek() share the kernel's
 * file position, while read_at() and size() leave it alone.
 */
#include "platform/stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_file.h"

namespace platform {

namespace fs = std::filesystem;

util::Error StreamFile::os_error(const char* what, int err) const {
  return util::Error(util::ErrorCode::io, os_error_text(err), std::string(what) + " " + path_.string());
}

// Both opens are non-blocking only for the open itself: a FIFO must not hold
// us there. What was opened must be a regular file; then reads and writes block.
util::Result<StreamFile> StreamFile::adopt_regular(int fd, const fs::path& path) {
  // Taking ownership first lets the destructor close the descriptor on each early return below.
  StreamFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::fail(file.os_error("cannot read the attributes of", errno));
  if (!S_ISREG(st.st_mode))
    return util::fail(util::ErrorCode::refused, os_error_text(EINVAL), path.string() + " is no regular file");
  int flags = ::fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags go back as they were read.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return util::fail(file.os_error("cannot prepare", errno));
  return file;
}

util::Result<StreamFile> StreamFile::open_read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message strings may change errno.
    int err = errno;
    return util::fail(util::ErrorCode::not_found, os_error_text(err), "cannot open " + path.string());
  }
  return adopt_regular(fd, path);
}

util::Result<StreamFile> StreamFile::create(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    int err = errno;
    return util::fail(util::ErrorCode::io, os_error_text(err), "cannot create " + path.string());
  }
  return adopt_regular(fd, path);
}

StreamFile::StreamFile(StreamFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

StreamFile& StreamFile::operator=(StreamFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<size_t> StreamFile::read(char* out, size_t n) {
  for (;;) {
    // A signal that arrives before any data gives EINTR and the read is repeated; a short count
    // goes to the caller as it is.
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return util::fail(os_error("cannot read", errno));
  }
}

util::Result<size_t> StreamFile::read_at(uint64_t offset, char* out, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return util::fail(os_error("cannot read", errno));
  }
}

util::Result<void> StreamFile::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return util::fail(os_error("cannot seek in", errno));
  return {};
}

util::Result<void> StreamFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(os_error("cannot write", errno));
    }
    // A write may take only a part: if 60 of 100 bytes went out, the next pass sends the other 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Result<void> StreamFile::sync() {
  if (::fsync(fd_) != 0) return util::fail(os_error("cannot flush", errno));
  return {};
}

// A length of 0 reaches to the end of the file. The file's metadata is not written by this call,
// so sync() is still needed for durable data.
void StreamFile::start_writeback(uint64_t offset, uint64_t length) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

util::Result<uint64_t> StreamFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return util::fail(os_error("cannot read the size of", errno));
  return static_cast<uint64_t>(st.st_size);
}

util::Result<void> StreamFile::close() {
  if (fd_ < 0) return {};
  // The slot is emptied before the close, so the destructor cannot close the same number again
  // after the system has given it to another file. EINTR counts as closed, since Linux has
  // released the descriptor by then.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return util::fail(os_error("cannot close", errno));
  return {};
}

}  // namespace platform
