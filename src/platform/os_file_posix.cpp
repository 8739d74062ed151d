#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_posix.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {

using util::Error;
using util::fail;
using util::Result;

namespace {

std::unexpected<Error> os_fail(int err, util::ErrorCode code = util::ErrorCode::io) {
  return fail(code, os_error_text(err), std::strerror(err));
}

using posix::Fd;
using posix::write_all;

}  // namespace

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r answers its own text pointer, which may not be buffer;
  // strerror itself is not safe across threads.
  const char* message = strerror_r(code, buffer, sizeof(buffer));
  std::string text = message ? message : "Unknown error";
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
  text.append(" (os error ");
  text.append(std::to_string(code));
  text.push_back(')');
  return text;
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  if (target.filename().empty()) return os_fail(EISDIR, util::ErrorCode::invalid);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The name write_file_atomic gives its temporaries, so the same sweep finds both.
  std::string name;
  name.push_back('.');
  name.append(target.filename().native());
  name.append(".tmp-");
  util::hex_lower(util::random_bytes(8), name);
  const std::filesystem::path temp = folder / name;

  Fd out;
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd < 0) return os_fail(errno);
  auto abandon = [&](int err) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return os_fail(err);
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(out.fd, st.st_mode & 07777) != 0)
    return abandon(errno);
  if (!write_all(out.fd, bytes)) return abandon(errno);
  if (::fsync(out.fd) != 0) return abandon(errno);
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_fail(err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_fail(err);
  }
  // Durable only once the folder is flushed; the target is replaced already,
  // so a failure here is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_size) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in.fd < 0) {
    const int err = errno;
    return os_fail(err, err == ENOENT || err == ENOTDIR ? util::ErrorCode::not_found : util::ErrorCode::io);
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_fail(errno);
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR, util::ErrorCode::refused);
  if (!S_ISREG(st.st_mode)) return os_fail(EINVAL, util::ErrorCode::refused);
  if (static_cast<uint64_t>(st.st_size) > max_size) return os_fail(EFBIG, util::ErrorCode::too_large);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    // A file that grows while it is read is still held to the bound.
    if (bytes.size() + static_cast<size_t>(n) > max_size) return os_fail(EFBIG, util::ErrorCode::too_large);
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace platform
