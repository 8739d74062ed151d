// The launcher's own process id. Any thread.
#pragma once

#include <cstdint>

namespace platform {

uint32_t current_process_id();

}  // namespace platform
