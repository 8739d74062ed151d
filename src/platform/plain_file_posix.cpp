/*
 * Moves bytes to and from regular files through a descriptor that lives for one call. The
 * functions that append or read open without blocking and then ask fstat about the descriptor
 * itself, so the file that was tested is the file that is used, even if the path is replaced
 * meanwhile. Interrupted reads and writes are retried, and short ones continue where they stopped.
 * Failures become return values, and the reading functions also catch exceptions, since one
 * leaving a noexcept function would end the program.
 */
#include "platform/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/read_buffer.h"
#include "util/log_sink.h"

namespace platform {
namespace {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  // Takes ownership of the descriptor. The -1 of a failed open may be held too; the destructor
  // then closes nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by the second time that number might belong to
  // another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fills `st` as well, so callers take size and times from the same query that proved the file
// regular.
bool is_regular(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

FileIdentity identity_of(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    // Seconds are widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns
    // give 2,000,000,005.
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path,
                                                  bool follow_link) noexcept {
  struct stat st {};
  // Neither call opens the file. lstat describes a final link itself, which is not a regular file,
  // so the next test turns it away.
  const int rc = follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

bool append_to_regular_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
  // O_NONBLOCK makes opening a FIFO without a reader fail at once instead of
  // waiting; on a regular file it changes nothing.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (!is_regular(fd.get(), st)) return false;
  const char* p = bytes.data();
  size_t left = bytes.size();
  // write may accept only part of the bytes, so the pointer and the count advance by what it took.
  // O_APPEND places each write at the current end, so another writer's bytes can fall between two
  // parts. Empty input skips the loop and succeeds, with the file created.
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string read_regular_file_tail(const std::filesystem::path& path, uint64_t n) noexcept {
  // Declared outside the try block so that the bytes gathered before an exception can still be
  // returned.
  std::string out;
  try {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return out;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      // Size unknown: from the start to the end.
      n = std::numeric_limits<uint64_t>::max();
    } else {
      if (!S_ISREG(st.st_mode)) return out;
      const auto size = static_cast<uint64_t>(st.st_size);
      // With 100 bytes and n = 30 the read starts at offset 70. With 20 bytes, n drops to 20, so
      // bytes appended after the size was taken are left out.
      if (size > n) {
        // A failed positioning leaves the read at the start; go to the end then.
        if (::lseek(fd.get(), static_cast<off_t>(size - n), SEEK_SET) < 0)
          n = std::numeric_limits<uint64_t>::max();
      } else {
        n = size;
      }
      // After a failed lseek n is the largest 64-bit value, and reserving that much would throw
      // before anything was read.
      if (n <= size) out.reserve(static_cast<size_t>(n));
    }
    char buf[16384];
    uint64_t left = n;
    while (left > 0) {
      const size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
      const ssize_t got = ::read(fd.get(), buf, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (got == 0) break;
      out.append(buf, static_cast<size_t>(got));
      left -= static_cast<uint64_t>(got);
    }
  } catch (...) {
    // Out of memory while growing the text: answer what was read.
    util::log_line(util::LogLevel::warn, "a file read was cut short: " + util::current_exception_text());
  }
  return out;
}

bool create_new_file(const std::filesystem::path& path) noexcept {
  // O_EXCL together with O_CREAT lets the kernel test and create in one step; an existing symbolic
  // link counts as existing, even a dangling one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

util::Result<void> read_regular_file_pieces(const std::filesystem::path& path,
                                            const PieceReadOptions& options,
                                            const std::function<bool(std::string_view)>& take) noexcept {
  try {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (!options.follow_link) flags |= O_NOFOLLOW;
    Fd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
      // errno is saved at once because later calls may overwrite it. ELOOP is what O_NOFOLLOW
      // gives for a final link, hence refused and not not_found.
      const int err = errno;
      if (err == ELOOP) return util::fail(util::ErrorCode::refused, "not a regular file", path.string());
      return util::fail(util::ErrorCode::not_found, "cannot open the file", path.string());
    }
    struct stat st {};
    if (!is_regular(fd.get(), st))
      return util::fail(util::ErrorCode::refused, "not a regular file", path.string());
    if (static_cast<uint64_t>(st.st_size) > options.max_size)
      return util::fail(util::ErrorCode::too_large, "file too large", path.string());
    // Comes from the same fstat as the size check, and is stored before `take` first runs, so the
    // callback can already use it.
    if (options.identity != nullptr) *options.identity = identity_of(st);
    const detail::ReadBuffer buf(
        detail::read_buffer_size(static_cast<uint64_t>(st.st_size), options.piece_size));
    // The size was checked up front; a file that grows while it is read is
    // still cut at the limit.
    uint64_t left = options.max_size;
    for (;;) {
      // Whichever is smaller, the remaining allowance or the buffer, bounds the read. With a limit
      // of 100 and a 64-byte buffer the requests are at most 64, then 36, then 0, which ends as a
      // success.
      const size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
      if (want == 0) return {};
      const ssize_t n = ::read(fd.get(), buf.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::fail(util::ErrorCode::io, "read failed", path.string());
      }
      if (n == 0) return {};
      left -= static_cast<uint64_t>(n);
      // A stop asked for by `take` is a normal end, so the caller sees success and must remember
      // for itself that it stopped early.
      if (!take(std::string_view(buf.data(), static_cast<size_t>(n)))) return {};
    }
  } catch (...) {
    // Exceptions thrown by `take` also arrive here and are reported as a read error.
    return util::fail(util::ErrorCode::io, "read failed", path.string());
  }
}

}  // namespace platform
