#include <windows.h>

#include <string>

#include "platform/handle_win32.h"
#include "platform/thread.h"

// kernel32 exports these (Windows 10 1607 and later, Wine too) but
// mingw-w64 10's headers do not declare them.
extern "C" {
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
__declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace platform {

unsigned usable_cores() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

DWORD WINAPI trampoline(void* arg) {
  auto* fn = static_cast<const std::function<void()>*>(arg);
  run_guarded("mv-context", *fn);
  return 0;
}

}  // namespace

// Windows keeps the whole description; the first 15 bytes are kept here too,
// so a name reads back the same on both systems.
void set_current_thread_name(std::string_view name) {
  try {
    (void)::SetThreadDescription(::GetCurrentThread(), win32::widen(name.substr(0, 15)).c_str());
  } catch (...) {
    // A name is a diagnostic nicety: without memory for it the thread runs unnamed.
  }
}

std::string current_thread_name() {
  wchar_t* name = nullptr;
  if (FAILED(::GetThreadDescription(::GetCurrentThread(), &name)) || name == nullptr) return {};
  std::string out = win32::narrow(name);
  ::LocalFree(name);
  return out;
}

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  win32::Handle thread(::CreateThread(nullptr, stack_bytes, trampoline,
                                      const_cast<std::function<void()>*>(&fn),
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return false;
  ::WaitForSingleObject(thread.h, INFINITE);
  return true;
}

}  // namespace platform
