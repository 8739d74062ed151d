/*
 * Makes a random UUID from 16 random bytes, fixing the version and variant bits before they become
 * hex text.
 */
#include "util/random.h"

#include "util/hex.h"

namespace util {

std::string uuid_v4() {
  auto b = random_bytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex;
  hex_lower(b, hex);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace util
