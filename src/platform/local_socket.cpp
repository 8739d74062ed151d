// What the two backends of LocalSocket share: ownership and the bounded drain.
#include "platform/local_socket.h"

#include <utility>

namespace platform {

LocalSocket::~LocalSocket() {
  close();
}

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

util::Result<size_t> LocalSocket::drain() {
  // Bounded, so that a peer that writes without pause cannot keep the caller here.
  constexpr size_t kMaxDrain = 4 * 1024 * 1024;
  size_t total = 0;
  std::string chunk;
  while (total < kMaxDrain) {
    chunk.clear();
    auto r = read_available(chunk, 64 * 1024);
    if (!r) return r;
    if (*r == 0) break;
    total += *r;
  }
  return total;
}

}  // namespace platform
