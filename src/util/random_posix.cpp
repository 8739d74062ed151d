/*
 * Fills the buffer from RAND_bytes, aborting on failure; zero bytes skip the call.
 */
#include <openssl/rand.h>

#include <cstdlib>

#include "util/random.h"

namespace util {

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

}  // namespace util
