// Cryptographically secure random bytes (OpenSSL's RAND_bytes; BCryptGenRandom
// on Windows) and what is made of them. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace util {

// n random bytes; aborts only if the system's generator is unusable.
std::vector<uint8_t> random_bytes(size_t n);
// A version 4 UUID in its hyphenated lower-case text form.
std::string uuid_v4();

}  // namespace util
