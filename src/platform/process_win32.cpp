// Starting other programs through CreateProcessW from a quoted command line.
// A process id handed out is backed by the process handle taken when the
// child started, kept in a table until the child is waited for or let go, so
// a wait never opens an id that may since name another process (Windows
// reuses an id only once every handle to its process is closed).
#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/handle_win32.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace platform {

namespace {

struct Children {
  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<win32::Handle>> by_pid;
};

// Never destroyed: a detached caller may still ask while the process exits.
Children& children() {
  static auto* table = new Children;
  return *table;
}

std::shared_ptr<win32::Handle> find_child(int pid) {
  auto& table = children();
  std::lock_guard lock(table.mutex);
  auto it = table.by_pid.find(pid);
  return it == table.by_pid.end() ? nullptr : it->second;
}

// Drops the table's reference; the handle closes with the last holder.
void forget_child(int pid) {
  std::shared_ptr<win32::Handle> dropped;
  auto& table = children();
  std::lock_guard lock(table.mutex);
  auto it = table.by_pid.find(pid);
  if (it == table.by_pid.end()) return;
  dropped = std::move(it->second);
  table.by_pid.erase(it);
}

std::unexpected<util::Error> start_fail(const std::string& program, DWORD err, std::string_view what) {
  return util::fail(util::ErrorCode::io, "cannot start " + program + ": " + win32::error_text(err),
                    std::string(what) + ": " + win32::error_text(err));
}

// An inheritable copy of one of our standard handles for one start; none
// when we have no such handle (a program without a console).
win32::Handle inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return {};
  return win32::Handle(copy);
}

// A bare program name looked up in the folders of %PATH% alone, as
// posix_spawnp does: never the current folder, which SearchPathW and
// CreateProcessW would try first on their own.
std::optional<std::wstring> find_on_path(const std::wstring& name) {
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  const std::wstring folders = win32::widen(*path);
  std::wstring found(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD n = ::SearchPathW(folders.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < found.size()) {
      found.resize(n);
      return found;
    }
    found.resize(n);
  }
  return std::nullopt;
}

// Frees an attribute list on scope exit.
struct AttributeList {
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttributeList() {
    if (list) ::DeleteProcThreadAttributeList(list);
  }
};

util::Result<int> start(const std::string& program, const std::vector<std::string>& args,
                        const SpawnOptions& options, DWORD flags) {
  if (program.empty() || program.find('\0') != std::string::npos)
    return util::fail("cannot start: no program");
  const std::wstring wide_program = win32::widen(program);
  std::wstring line;
  win32::append_quoted(line, wide_program);
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos)
      return util::fail("cannot start " + program + ": NUL in an argument");
    line.push_back(L' ');
    win32::append_quoted(line, win32::widen(a));
  }
  std::wstring file = wide_program;
  if (options.search_path && wide_program.find_first_of(L"\\/:") == std::wstring::npos) {
    auto found = find_on_path(wide_program);
    if (!found) return start_fail(program, ERROR_FILE_NOT_FOUND, "SearchPathW");
    file = std::move(*found);
  }

  // stdin and the quiet outputs on NUL, the other outputs ours. Exactly these
  // handles are inherited (the handle list), whatever else is inheritable.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return start_fail(program, ::GetLastError(), "CreateFileW NUL");
  win32::Handle out, err;
  if (!options.quiet_stdout) out = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
  if (!options.quiet_stderr) err = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
  std::vector<HANDLE> inherited{nul.h};
  if (out.valid()) inherited.push_back(out.h);
  if (err.valid()) inherited.push_back(err.h);

  AttributeList attributes;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  attributes.storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return start_fail(program, ::GetLastError(), "InitializeProcThreadAttributeList");
  attributes.list = list;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return start_fail(program, ::GetLastError(), "UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = options.quiet_stdout ? nul.h : out.h;
  si.StartupInfo.hStdError = options.quiet_stderr ? nul.h : err.h;
  si.lpAttributeList = list;
  if (options.new_session) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, TRUE,
                        flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
    return start_fail(program, ::GetLastError(), "CreateProcessW " + program);
  win32::Handle thread(pi.hThread);
  const int pid = static_cast<int>(pi.dwProcessId);
  auto process = std::make_shared<win32::Handle>(pi.hProcess);
  auto& table = children();
  std::lock_guard lock(table.mutex);
  table.by_pid[pid] = std::move(process);
  return pid;
}

}  // namespace

util::Result<int> spawn_program(const std::string& program, const std::vector<std::string>& args,
                                const SpawnOptions& options) {
  return start(program, args, options, 0);
}

util::Result<int> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.new_session = true;
  // No console of ours (DETACHED_PROCESS): closing it does not end the child.
  auto pid = start(win32::narrow(exe.native()), args, options, DETACHED_PROCESS);
  if (pid) reap_in_background(*pid);
  return pid;
}

std::optional<ChildExit> wait_child_for(int pid, std::chrono::milliseconds timeout) {
  ChildExit e;
  auto process = find_child(pid);
  if (!process) {
    e.status_unknown = true;
    return e;
  }
  const DWORD ms = static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD r = ::WaitForSingleObject(process->h, ms);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (r == WAIT_OBJECT_0 && ::GetExitCodeProcess(process->h, &code))
    e.exit_code = static_cast<int>(code);
  else
    e.status_unknown = true;
  forget_child(pid);
  return e;
}

// Windows keeps no zombies: once the child is let go, closing our handle is
// all that is left to do, and the process runs on.
void reap_in_background(int pid) {
  forget_child(pid);
}

}  // namespace platform
