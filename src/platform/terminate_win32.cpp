#include <windows.h>

#include "platform/handle_win32.h"
#include "platform/terminate.h"

namespace platform {

bool terminate_process(uint32_t pid) {
  if (pid == 0) return false;
  win32::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return false;
  // 1: ended from outside, as the POSIX build's SIGKILL leaves no code of its own.
  return ::TerminateProcess(process.h, 1) != 0;
}

}  // namespace platform
