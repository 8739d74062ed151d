/*
 * Gives the launcher's process id on Windows, already an unsigned 32-bit number.
 */
#include <windows.h>

#include "platform/process_id.h"

namespace platform {

uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

}  // namespace platform
