/*
 * Answers the same questions from the Windows API: known folders from the shell, variables from
 * the process's environment block, and the program path and processor from system calls. Text
 * crosses between the callers' narrow strings and the API's wide ones through win32::widen and
 * win32::narrow. The mutex covers the environment functions; folder lookups do not read variables
 * through them and take no lock. Calls that fill a caller's buffer are repeated with a larger one
 * until the result fits.
 */
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>

#include "platform/handle_win32.h"
#include "platform/paths.h"

namespace platform {

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The shell allocates the string, so it is copied into the path before being freed. The null token
// asks for the current user's folder.
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = std::filesystem::path(path);
  // Freed on failure too, as the documentation asks.
  ::CoTaskMemFree(path);
  return out;
}

// The caller holds env_mutex, which also keeps set_env from changing the value between the sizing
// call and the one that fetches it.
std::optional<std::string> get_env_locked(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  const std::wstring wide = win32::widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero is returned for an unset variable and for an empty one alike; the last error, cleared
    // before the call, tells them apart.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set and empty
    }
    // On success n leaves out the terminator, so it is below the buffer size. A value of 300
    // characters first answers 301, the buffer grows to 301, and the second call answers 300 and
    // ends the loop.
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);  // n counts the terminator when the buffer was short
  }
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<std::filesystem::path> downloads_dir() {
  return known_folder(FOLDERID_Downloads);
}

std::optional<std::string> get_env(std::string_view name) {
  std::lock_guard lock(env_mutex());
  return get_env_locked(name);
}

void set_env(std::string_view name, std::string_view value) {
  // An embedded NUL would cut the text at the API. An empty value is still passed as a non-null
  // pointer, so the variable is set to empty and not deleted.
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return;
  std::lock_guard lock(env_mutex());
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // The block is a run of NUL-terminated strings closed by an empty one. For "A=1\0B=2\0\0" the
  // first entry has size 3, so a step of 4 lands on B.
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::wstring_view entry(e);
    entries.push_back(win32::narrow(entry));
    e += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> appdata_env_raw() {
  return get_env("APPDATA");
}

std::optional<std::string> appdata_env() {
  if (auto v = appdata_env_raw(); v && !v->empty()) return v;
  if (auto dir = roaming_app_data_dir()) return win32::narrow(dir->native());
  return std::nullopt;
}

util::Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  // A path that does not fit is cut and n equals the buffer size, so only n below it proves the
  // path whole. The size doubles from 260 through 16640 to 33280, where a path that still does not
  // fit is reported as an error.
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win32::os_fail(::GetLastError(), "GetModuleFileNameW");
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return util::fail("the program's path is too long");
    buffer.resize(buffer.size() * 2);
  }
}

std::string os_word() {
  return "windows";
}

std::string arch_word() {
  // The native query describes the machine even to a 32-bit program: on 64-bit x64 Windows that
  // program gets "x86_64", where GetSystemInfo would report x86.
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x86_64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "aarch64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      return "unknown";
  }
}

}  // namespace platform
