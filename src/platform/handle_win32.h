// Helpers shared by the Win32 facilities (not part of the platform interface:
// only *_win32.cpp files include this): owned handles, UTF-8 <-> UTF-16 at the
// interface, the system's error text, command-line quoting, the shell's
// actions and the owner-only security descriptor.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace platform::win32 {

// Closes on scope exit. Both NULL and INVALID_HANDLE_VALUE mean "none", as
// the API answers either on failure depending on the call.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(h);
    h = nullptr;
  }
};

// Kernel handles fit in 32 bits on 64-bit Windows (documented for 32-bit
// interoperability), so the interface's int slots can carry them.
inline int handle_to_int(HANDLE h) {
  return static_cast<int>(reinterpret_cast<intptr_t>(h));
}
inline HANDLE int_to_handle(int v) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v));
}

// UTF-8 (ill-formed sequences as U+FFFD) to UTF-16 and back.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// The user of an access token as a SID string ("S-1-5-21-..."); empty when
// it cannot be read.
std::wstring token_user_sid(HANDLE token);
// The current user's SID as text; empty when it cannot be read.
std::wstring current_user_sid();

// "{FormatMessageW text, trailing white space removed} (os error {code})".
std::string error_text(DWORD code);
// A failure of `what` with the error `code` (GetLastError()): not_found for
// the missing-file family, in_use for sharing violations, else io.
std::unexpected<util::Error> os_fail(DWORD code, std::string_view what);

// Appends one argument as CommandLineToArgvW and the C runtime read it back
// (child_process_win32.cpp).
void append_quoted(std::wstring& line, const std::wstring& arg);

// ShellExecuteExW of `verb` on `file`, synchronous and without UI; an empty
// `parameters` passes none (shell_win32.cpp).
util::Result<void> shell_execute(const wchar_t* verb, const std::wstring& file,
                                 const std::wstring& parameters);

// A protected DACL that grants the current user full access and nobody
// else anything; a folder's is inherited by what it holds
// (private_file_win32.cpp).
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  OwnerOnly() = default;
  ~OwnerOnly() {
    if (descriptor) ::LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};
// False (GetLastError() set) when the user's SID cannot be read.
bool owner_only(OwnerOnly& out, bool for_folder);

}  // namespace platform::win32
