/*
 * Ends a process by sending it SIGKILL.
 */
#include "platform/terminate.h"

#include <signal.h>
#include <sys/types.h>

namespace platform {

bool terminate_process(uint32_t pid) {
  // To kill(), 0 means the caller's whole process group.
  if (pid == 0) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace platform
