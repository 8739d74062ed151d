// File-descriptor helpers shared by the POSIX file facilities (not part of the
// platform interface: only *_posix.cpp files include this).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform::posix {

// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `bytes`, resuming after interruptions; false with errno set
// on a failed write.
inline bool write_all(int fd, std::string_view bytes) {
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

}  // namespace platform::posix
