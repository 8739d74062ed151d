#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <cstdlib>
#include <limits>

#include "util/random.h"

namespace util {

std::vector<uint8_t> random_bytes(size_t n) {
  std::vector<uint8_t> out(n);
  // The system's preferred generator; ULONG bounds one call.
  for (size_t done = 0; done < n;) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, std::numeric_limits<ULONG>::max()));
    if (BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      std::abort();
    done += chunk;
  }
  return out;
}

}  // namespace util
