// The system's cryptographic random generator (getrandom(2) here, ProcessPrng
// on Windows), for secrets the launcher hands out: sign-in states and code
// verifiers. Any thread, no state.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace platform {

// n bytes from the system's generator; fails only when the system cannot
// give them (the error's sentence is the system's text with its number).
util::Result<std::string> system_random_bytes(size_t n);

}  // namespace platform
