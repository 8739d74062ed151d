/*
 * Fills a string of n bytes from getrandom(2), looping because a call can be interrupted or give
 * fewer bytes than asked.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/os_file.h"

namespace platform {

util::Result<std::string> system_random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved before later calls can change errno.
      int err = errno;
      return util::fail(util::ErrorCode::io, os_error_text(err), "getrandom failed");
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace platform
