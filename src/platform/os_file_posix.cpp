#include "platform/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_posix.h"

namespace platform {

using util::Error;
using util::fail;
using util::Result;

namespace {

std::unexpected<Error> os_fail(int err, util::ErrorCode code = util::ErrorCode::io) {
  return fail(code, os_error_text(err), std::strerror(err));
}

using posix::Fd;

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
