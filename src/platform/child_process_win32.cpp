// Child processes through CreateProcessW, and the kill-on-close job as the
// real job object (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). The process handle is
// kept in the interface's pidfd slot (handle_win32.h says why it fits).
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/child_process.h"
#include "platform/handle_win32.h"
#include "platform/named_event.h"
#include "platform/paths.h"

namespace platform {

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it holds white space or quotes, backslashes doubled only
// where a quote follows them.
void win32::append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(arg[i]);
  }
  line.push_back(L'"');
}

namespace {

bool name_equals(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The launcher's environment with the command's variables added or replacing
// (names compare case-insensitively on Windows), as one NUL-separated block.
std::wstring environment_block(const ProcessSpec& spec) {
  std::vector<std::wstring> entries;
  for (const auto& e : environment_entries()) entries.push_back(win32::widen(e));
  for (const auto& [name, value] : spec.env) {
    const std::wstring wname = win32::widen(name);
    std::erase_if(entries, [&](const std::wstring& e) {
      // "=C:=C:\dir" entries (the drives' folders) start with '='.
      const size_t eq = e.find(L'=', 1);
      return eq != std::wstring::npos && name_equals(std::wstring_view(e).substr(0, eq), wname);
    });
    entries.push_back(wname + L"=" + win32::widen(value));
  }
  // CreateProcessW wants the block sorted by name, case-insensitively.
  auto name_of = [](const std::wstring& e) {
    const size_t eq = e.find(L'=', 1);
    return std::wstring_view(e).substr(0, eq == std::wstring::npos ? e.size() : eq);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    const auto x = name_of(a), y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

util::Result<ChildProcess> create_process(const ProcessSpec& spec, HANDLE job) {
  for (const auto& [name, value] : spec.env)
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos)
      return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER), "bad variable");
  std::wstring line;
  win32::append_quoted(line, spec.program.native());
  for (const auto& a : spec.args) {
    line.push_back(L' ');
    win32::append_quoted(line, win32::widen(a));
  }
  std::wstring env = environment_block(spec);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of ours is inherited (the equivalent of closing every
  // descriptor above stderr). A child of a job starts suspended so that it
  // runs no instruction outside the job.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (job ? CREATE_SUSPENDED : 0);
  const std::wstring dir = spec.working_dir.native();
  if (!::CreateProcessW(spec.program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env.data(),
                        dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    return win32::os_fail(::GetLastError(), "CreateProcessW " + spec.program.string());
  win32::Handle process(pi.hProcess);
  win32::Handle thread(pi.hThread);
  if (job) {
    if (!::AssignProcessToJobObject(job, process.h)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(process.h, 1);
      return win32::os_fail(err, "AssignProcessToJobObject");
    }
    if (::ResumeThread(thread.h) == static_cast<DWORD>(-1)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(process.h, 1);
      return win32::os_fail(err, "ResumeThread");
    }
  }
  return ChildProcess(static_cast<int>(pi.dwProcessId), win32::handle_to_int(process.release()),
                      job != nullptr);
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::CloseHandle(win32::int_to_handle(pidfd_));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      in_job_(std::exchange(other.in_job_, false)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::CloseHandle(win32::int_to_handle(pidfd_));
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    in_job_ = std::exchange(other.in_job_, false);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

util::Result<uint32_t> ChildProcess::wait_exit() {
  if (exit_code_) return *exit_code_;
  if (pidfd_ < 0)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_HANDLE), "no process");
  const HANDLE h = win32::int_to_handle(pidfd_);
  if (::WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
    return win32::os_fail(::GetLastError(), "WaitForSingleObject");
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return win32::os_fail(::GetLastError(), "GetExitCodeProcess");
  exit_code_ = code;
  reaped_ = true;
  return code;
}

util::Result<ChildProcess> start_process(const ProcessSpec& spec) {
  return create_process(spec, nullptr);
}

struct KillOnCloseJob::Inner {
  win32::Handle job;
  std::mutex mutex;  // one start at a time, as on the stand-in
};

util::Result<std::shared_ptr<KillOnCloseJob>> KillOnCloseJob::create() {
  auto inner = std::make_shared<Inner>();
  // Not inheritable: a child holding the job's handle would keep it open.
  inner->job = win32::Handle(::CreateJobObjectW(nullptr, nullptr));
  if (!inner->job.valid()) return win32::os_fail(::GetLastError(), "CreateJobObjectW");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(inner->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return win32::os_fail(::GetLastError(), "SetInformationJobObject");
  return std::shared_ptr<KillOnCloseJob>(new KillOnCloseJob(std::move(inner)));
}

KillOnCloseJob::~KillOnCloseJob() = default;

util::Result<ChildProcess> KillOnCloseJob::start_process(const ProcessSpec& spec) {
  std::lock_guard lock(inner_->mutex);
  return create_process(spec, inner_->job.h);
}

util::Result<std::optional<size_t>> wait_any(const ChildProcess& child,
                                             const std::vector<NamedEvent*>& events,
                                             std::optional<std::chrono::milliseconds> timeout) {
  if (!child.valid())
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_HANDLE), "no process");
  std::vector<HANDLE> handles{win32::int_to_handle(child.pidfd())};
  for (NamedEvent* e : events) {
    if (e == nullptr || e->wait_fd() == -1)
      return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_HANDLE), "event not ours");
    handles.push_back(win32::int_to_handle(e->wait_fd()));
  }
  if (handles.size() > MAXIMUM_WAIT_OBJECTS)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_PARAMETER),
                      "too many events");
  DWORD ms = INFINITE;
  if (timeout) ms = static_cast<DWORD>(std::clamp<int64_t>(timeout->count(), 0, INFINITE - 1));
  // The lowest index among the signalled wins: the child first, as the
  // interface orders them; an auto-reset event is consumed by the wait.
  const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, ms);
  if (r == WAIT_TIMEOUT) return std::optional<size_t>();
  if (r < WAIT_OBJECT_0 + handles.size()) return std::optional<size_t>(r - WAIT_OBJECT_0);
  return win32::os_fail(::GetLastError(), "WaitForMultipleObjects");
}

util::Result<void> allow_set_foreground(uint32_t pid) {
  if (!::AllowSetForegroundWindow(pid)) return win32::os_fail(::GetLastError(), "AllowSetForegroundWindow");
  return {};
}

}  // namespace platform
