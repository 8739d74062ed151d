// The private folder under GetTempPathW with an owner-only DACL, and the
// package opened by the shell, which also raises the installer's elevation
// prompt where its manifest asks for one.
#include <windows.h>

#include "platform/handle_win32.h"
#include "platform/installer.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {

// %TEMP% is the user's own folder by default, but TMP and TEMP may name a
// shared one (C:\Temp): the DACL, not the place, keeps other users out.
util::Result<std::filesystem::path> make_private_folder(std::string_view prefix) {
  using util::ErrorCode;
  wchar_t temp[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, temp);
  if (n == 0 || n > MAX_PATH + 1)
    return util::fail(
        ErrorCode::io, "a private folder could not be made",
        "GetTempPathW: " + win32::error_text(n == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW));
  win32::OwnerOnly security;
  if (!win32::owner_only(security, true))
    return util::fail(ErrorCode::io, "a private folder could not be made",
                      "owner-only security descriptor: " + win32::error_text(::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, security.descriptor, FALSE};
  DWORD err = ERROR_ALREADY_EXISTS;
  // A name taken already is someone else's: another one is drawn.
  for (int tries = 0; tries < 8 && err == ERROR_ALREADY_EXISTS; ++tries) {
    std::string name(prefix);
    util::hex_lower(util::random_bytes(8), name);
    const std::filesystem::path folder = std::filesystem::path(temp) / win32::widen(name);
    if (::CreateDirectoryW(folder.c_str(), &sa)) return folder;
    err = ::GetLastError();
  }
  return util::fail(ErrorCode::io, "a private folder could not be made",
                    "CreateDirectoryW " + win32::narrow(temp) + ": " + win32::error_text(err));
}

util::Result<void> run_installer(const InstallerRun& run) {
  const std::wstring package = run.package.native();
  // A missing package fails here, before the shell looks for another way to
  // open the name.
  const DWORD attributes = package.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(package.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return util::fail(util::ErrorCode::not_found, win32::error_text(ERROR_FILE_NOT_FOUND),
                      "installer package " + win32::narrow(package));
  std::wstring parameters;
  for (const auto& a : run.args) {
    if (a.find('\0') != std::string::npos)
      return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER),
                        "NUL in an installer argument");
    if (!parameters.empty()) parameters.push_back(L' ');
    win32::append_quoted(parameters, win32::widen(a));
  }
  auto opened = win32::shell_execute(L"open", package, parameters);
  if (!opened)
    return util::fail(opened.error().code, opened.error().message,
                      opened.error().detail + " " + win32::narrow(package));
  return {};
}

}  // namespace platform
