// The shell's "open" action and Explorer, through ShellExecuteExW. No part
// of a target becomes a command: the target is ShellExecute's file, never
// a command line; Explorer gets the path as one quoted /select argument.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <objbase.h>
#include <shellapi.h>

#include "platform/handle_win32.h"
#include "platform/shell.h"

namespace platform {

util::Result<void> win32::shell_execute(const wchar_t* verb, const std::wstring& file,
                                        const std::wstring& parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Synchronous (NOASYNC: the call may run on a thread without a message
  // loop) and silent: a failure is answered, not shown.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  // COM for the shell's handlers; a thread that already chose another model keeps it.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const BOOL ok = ::ShellExecuteExW(&info);
  const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!ok) return util::fail(util::ErrorCode::io, win32::error_text(err), "ShellExecuteExW");
  return {};
}

util::Result<void> shell_open(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER), "shell target");
  return win32::shell_execute(L"open", win32::widen(target), {});
}

util::Result<void> select_in_file_manager(const std::filesystem::path& file) {
  const std::wstring path = file.native();
  // A quote cannot be part of a Windows path; refusing it keeps the one argument whole.
  if (path.empty() || path.find(L'"') != std::wstring::npos)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER),
                      "file manager path");
  return win32::shell_execute(L"open", L"explorer.exe", L"/select,\"" + path + L"\"");
}

util::Result<void> show_folder(const std::filesystem::path& folder) {
  if (folder.empty())
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER), "folder");
  return win32::shell_execute(L"explore", folder.native(), {});
}

}  // namespace platform
