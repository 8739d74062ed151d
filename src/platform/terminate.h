// Ending another process by id.
#pragma once

#include <cstdint>

namespace platform {

// Ends process `pid` at once; false when it cannot be signalled. POSIX has no
// exit code to give a killed process: it ends by SIGKILL.
bool terminate_process(uint32_t pid);

}  // namespace platform
