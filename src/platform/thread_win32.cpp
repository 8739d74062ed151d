#include <windows.h>

#include <exception>
#include <string>
#include <system_error>

#include "platform/handle_win32.h"
#include "platform/os_file.h"
#include "platform/thread.h"
#include "util/log_sink.h"

// kernel32 exports these (Windows 10 1607 and later, Wine too) but
// mingw-w64 10's headers do not declare them.
extern "C" {
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
__declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace platform {

void report_thread_failure(std::string_view name, std::string_view what) noexcept {
  try {
    std::string line = "thread ";
    line.append(name).append(" ended by an exception: ").append(what);
    util::log_line(util::LogLevel::error, line);
  } catch (...) {
    util::log_line(util::LogLevel::error, "a thread ended by an exception");
  }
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

void run_guarded(std::string_view name, const std::function<void()>& body) noexcept {
  set_current_thread_name(name);
  try {
    body();
  } catch (const std::exception& ex) {
    report_thread_failure(name, ex.what());
  } catch (...) {
    report_thread_failure(name, "an exception of unknown type");
  }
}

util::Result<std::jthread> start_thread(std::string name, std::function<void(std::stop_token)> body) {
  try {
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
      run_guarded(name, [&] { body(std::move(stop)); });
    });
  } catch (const std::system_error& ex) {
    return util::fail(util::ErrorCode::io, "A thread could not be started.", os_error_text(ex.code()));
  }
}

void run_detached(std::function<void()> job) noexcept {
  try {
    auto thread = start_thread("mv-helper", [job = std::move(job)](std::stop_token) { job(); });
    if (thread) {
      thread->detach();
    } else {
      util::log_line(util::LogLevel::error, "a detached job could not start: " + thread.error().log_text());
    }
  } catch (...) {
    util::log_line(util::LogLevel::error,
                   "a detached job could not start: " + util::current_exception_text());
  }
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
