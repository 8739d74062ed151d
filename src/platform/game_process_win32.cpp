// Another process seen through the Win32 API: OpenProcess, ReadProcessMemory,
// VirtualQueryEx, the Toolhelp snapshots, and SuspendThread with the
// (Wow64)GetThreadContext family. The process and thread handles are kept in
// the interface's descriptor slots (handle_win32.h says why they fit): a
// thread is opened once, checked to be the process's, and that handle
// suspends, reads and resumes it.
//
// game_process.h declares the Windows access and page constants under their
// own names, which windows.h defines as macros: it comes first, so that the
// macros (with the same values) apply only to this file's own code.
#include "platform/game_process.h"

#include <windows.h>
// windows.h first: these need its types.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>

#include "platform/handle_win32.h"

namespace platform {

namespace {

std::unexpected<util::Error> last_error(std::string_view what) {
  return win32::os_fail(::GetLastError(), what);
}

std::unexpected<util::Error> fail_with(DWORD code, std::string_view what) {
  return win32::os_fail(code, what);
}

// Whether the process runs under WOW64 (a 32-bit program on 64-bit Windows);
// none when it cannot be asked.
std::optional<bool> is_wow64(HANDLE process) {
  BOOL wow64 = FALSE;
  if (!::IsWow64Process(process, &wow64)) return std::nullopt;
  return wow64 != FALSE;
}

std::string mapped_file(HANDLE process, uint64_t base) {
  wchar_t name[MAX_PATH * 2];
  const DWORD n = ::K32GetMappedFileNameW(process, reinterpret_cast<void*>(static_cast<uintptr_t>(base)),
                                          name, static_cast<DWORD>(std::size(name)));
  return n == 0 ? std::string() : win32::narrow(std::wstring_view(name, n));
}

// Suspend and resume, get context, query information.
constexpr DWORD kThreadAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION;
static_assert(kThreadAccess == 0x4A);

}  // namespace

// ---- ProcessHandle ---------------------------------------------------------

util::Result<ProcessHandle> ProcessHandle::open(uint32_t pid, uint32_t access) {
  if (pid == 0) return fail_with(ERROR_INVALID_PARAMETER, "OpenProcess");
  HANDLE h = ::OpenProcess(access, FALSE, pid);
  if (h == nullptr) return last_error("OpenProcess");
  return ProcessHandle(pid, access, win32::handle_to_int(h));
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), access_(other.access_), fd_(other.fd_) {
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
    pid_ = other.pid_;
    access_ = other.access_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
}

size_t ProcessHandle::read_memory(uint64_t address, std::span<uint8_t> out) const {
  if (out.empty() || fd_ == -1) return 0;
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  const uint64_t page = si.dwPageSize;
  // Page by page: ReadProcessMemory fails a whole read that touches one bad page.
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t at = address + done;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(out.size() - done, page - at % page));
    SIZE_T n = 0;
    if (!::ReadProcessMemory(win32::int_to_handle(fd_),
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), out.data() + done,
                             chunk, &n) ||
        n == 0)
      break;
    done += n;
    if (n < chunk) break;
  }
  return done;
}

std::vector<MemoryRegion> ProcessHandle::memory_map() const {
  std::vector<MemoryRegion> out;
  if (fd_ == -1) return out;
  const HANDLE process = win32::int_to_handle(fd_);
  uint64_t at = 0;
  MEMORY_BASIC_INFORMATION info{};
  while (::VirtualQueryEx(process, reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &info,
                          sizeof info) == sizeof info) {
    MemoryRegion r;
    r.base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    r.size = info.RegionSize;
    r.state = info.State;
    r.protect = info.State == MEM_FREE ? PAGE_NOACCESS : info.Protect;
    r.type = info.State == MEM_FREE ? 0 : info.Type;
    if (info.Type == MEM_IMAGE || info.Type == MEM_MAPPED) r.path = mapped_file(process, r.base);
    if (r.size == 0 || r.base + r.size <= at) break;
    at = r.base + r.size;
    out.push_back(std::move(r));
  }
  // Up to the end of the last mapping.
  while (!out.empty() && out.back().state == MEM_FREE) out.pop_back();
  return out;
}

util::Result<std::vector<ModuleInfo>> list_process_modules(uint32_t pid) {
  win32::Handle snapshot;
  // The snapshot fails with ERROR_BAD_LENGTH while the process loads a module: ask again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    snapshot = win32::Handle(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
    if (snapshot.valid() || ::GetLastError() != ERROR_BAD_LENGTH) break;
  }
  if (!snapshot.valid()) return last_error("CreateToolhelp32Snapshot");
  std::vector<ModuleInfo> out;
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Module32FirstW(snapshot.h, &entry); more; more = ::Module32NextW(snapshot.h, &entry)) {
    ModuleInfo mod;
    mod.name = win32::narrow(entry.szModule);
    mod.path = win32::narrow(entry.szExePath);
    mod.base = reinterpret_cast<uintptr_t>(entry.modBaseAddr);
    mod.size = entry.modBaseSize;
    out.push_back(std::move(mod));
  }
  return out;
}

util::Result<std::vector<uint32_t>> list_process_threads(uint32_t pid) {
  // The thread snapshot lists every process's threads: a process that is
  // not there must fail, not answer none.
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return last_error("OpenProcess");
  win32::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.valid()) return last_error("CreateToolhelp32Snapshot");
  std::vector<uint32_t> out;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot.h, &entry); more; more = ::Thread32Next(snapshot.h, &entry))
    if (entry.th32OwnerProcessID == pid) out.push_back(entry.th32ThreadID);
  return out;
}

bool is_64bit_process(uint32_t pid) {
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  // This is a 64-bit build, so the system is 64-bit: WOW64 means 32-bit.
  const auto wow64 = is_wow64(process.h);
  return wow64 && !*wow64;
}

// ---- ThreadHandle ----------------------------------------------------------

util::Result<ThreadHandle> ThreadHandle::open(uint32_t pid, uint32_t tid) {
  if (tid == 0) return fail_with(ERROR_INVALID_PARAMETER, "OpenThread");
  win32::Handle h(::OpenThread(kThreadAccess, FALSE, tid));
  if (!h.valid()) return last_error("OpenThread");
  if (::GetProcessIdOfThread(h.h) != pid)
    return fail_with(ERROR_INVALID_PARAMETER, "thread of another process");
  ThreadHandle thread(pid, tid);
  thread.handle_ = win32::handle_to_int(h.release());
  return thread;
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : pid_(other.pid_),
      tid_(other.tid_),
      attached_(other.attached_),
      handle_(other.handle_),
      tls_bases_(std::move(other.tls_bases_)) {
  other.attached_ = false;
  other.handle_ = -1;
}

ThreadHandle::~ThreadHandle() {
  resume();
  if (handle_ != -1) ::CloseHandle(win32::int_to_handle(handle_));
}

util::Result<void> ThreadHandle::suspend() {
  if (attached_) return {};
  if (handle_ == -1) return fail_with(ERROR_INVALID_HANDLE, "SuspendThread");
  if (::SuspendThread(win32::int_to_handle(handle_)) == static_cast<DWORD>(-1))
    return last_error("SuspendThread");
  attached_ = true;
  return {};
}

util::Result<Wow64Context> ThreadHandle::wow64_context(uint32_t flags) {
  if (handle_ == -1) return fail_with(ERROR_INVALID_HANDLE, "Wow64GetThreadContext");
  WOW64_CONTEXT context{};
  static_assert(sizeof context == WOW64_CONTEXT_SIZE);
  context.ContextFlags = flags;
  if (!::Wow64GetThreadContext(win32::int_to_handle(handle_), &context))
    return last_error("Wow64GetThreadContext");
  Wow64Context out{};
  std::memcpy(out.data(), &context, out.size());
  return out;
}

util::Result<std::vector<uint8_t>> ThreadHandle::amd64_context() {
  if (handle_ == -1) return fail_with(ERROR_INVALID_HANDLE, "GetThreadContext");
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid_));
  if (!process.valid()) return last_error("OpenProcess");
  if (is_wow64(process.h).value_or(true)) return fail_with(ERROR_INVALID_PARAMETER, "a 32-bit thread");
  // CONTEXT must be 16-byte aligned.
  alignas(16) CONTEXT context{};
  static_assert(sizeof context == AMD64_CONTEXT_SIZE);
  context.ContextFlags = CONTEXT_ALL;
  if (!::GetThreadContext(win32::int_to_handle(handle_), &context)) return last_error("GetThreadContext");
  std::vector<uint8_t> out(sizeof context);
  std::memcpy(out.data(), &context, out.size());
  return out;
}

void ThreadHandle::resume() noexcept {
  if (!attached_) return;
  attached_ = false;
  // The handle that suspended it: it names this thread for as long as it is open.
  ::ResumeThread(win32::int_to_handle(handle_));
}

util::Result<uint32_t> ThreadHandle::wow64_selector_base(uint32_t selector) const {
  if (selector == 0) return fail_with(ERROR_INVALID_PARAMETER, "null selector");
  if (handle_ == -1) return fail_with(ERROR_INVALID_HANDLE, "Wow64GetThreadSelectorEntry");
  WOW64_LDT_ENTRY entry{};
  if (!::Wow64GetThreadSelectorEntry(win32::int_to_handle(handle_), selector, &entry))
    return last_error("Wow64GetThreadSelectorEntry");
  return static_cast<uint32_t>(entry.BaseLow) | (static_cast<uint32_t>(entry.HighWord.Bytes.BaseMid) << 16) |
         (static_cast<uint32_t>(entry.HighWord.Bytes.BaseHi) << 24);
}

}  // namespace platform
