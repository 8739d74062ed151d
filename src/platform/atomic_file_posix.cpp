#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/hex.h"
#include "util/random.h"

namespace platform {

using util::Error;
using util::fail;
using util::Result;

namespace {

std::string reason(int err) {
  return std::strerror(err);
}

std::unexpected<Error> io_error(const char* what, const std::filesystem::path& p, int err) {
  return fail(util::ErrorCode::io, std::string(what) + " " + p.string() + ": " + reason(err), reason(err));
}

// Closes on scope exit unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (target.filename().empty())
    return fail(util::ErrorCode::invalid, "cannot write " + target.string() + ": not a file name");
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  std::string suffix;
  util::hex_lower(util::random_bytes(8), suffix);
  std::filesystem::path temp = folder / ("." + target.filename().string() + ".tmp-" + suffix);

  Fd out;
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out.fd < 0) return io_error("cannot create", temp, errno);

  auto abandon = [&](const char* what, int err) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return io_error(what, temp, err);
  };

  // Keep the mode of the file being replaced (a private file stays private).
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) return abandon("cannot set the mode of", errno);
  }
  if (!write_all(out.fd, bytes)) return abandon("cannot write", errno);
  if (::fsync(out.fd) != 0) return abandon("cannot flush", errno);
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot close", temp, err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return io_error("cannot replace", target, err);
  }
  // The rename is durable only once the folder is flushed. The target is
  // already replaced at this point, so a failure here is not reported.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return io_error("cannot open", path, errno);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace platform
