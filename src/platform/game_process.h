// Looking into another process for diagnostics: opening it, its threads, its
// modules and memory map, reading its memory, and suspending one thread at a
// time to read its 32-bit (WOW64-layout) register context.
//
// Linux: the process is a pidfd, memory reads go through process_vm_readv,
// the snapshots and the memory map come from /proc/<pid>, and a thread is
// "suspended" by attaching ptrace to it (PTRACE_SEIZE + PTRACE_INTERRUPT) and
// "resumed" by detaching. ptrace is per thread of the tracer: one ThreadHandle
// must be suspended, read and resumed on one thread. Needs the right to trace
// the process (same user and Yama ptrace_scope 0 or 1 for a child, or
// CAP_SYS_PTRACE).
//
// Errors carry the OS error text "{message} (os error {code})" as message.
// Any thread; no shared state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

// Access rights asked of open_process (the Windows values).
inline constexpr uint32_t PROCESS_VM_READ = 0x10;
inline constexpr uint32_t PROCESS_DUP_HANDLE = 0x40;
inline constexpr uint32_t PROCESS_QUERY_INFORMATION = 0x400;

// Region states and protections of a memory region (the Windows values).
inline constexpr uint32_t MEM_COMMIT = 0x1000;
inline constexpr uint32_t MEM_FREE = 0x10000;
inline constexpr uint32_t MEM_PRIVATE = 0x20000;
inline constexpr uint32_t MEM_IMAGE = 0x1000000;
inline constexpr uint32_t PAGE_NOACCESS = 0x01;
inline constexpr uint32_t PAGE_READONLY = 0x02;
inline constexpr uint32_t PAGE_READWRITE = 0x04;
inline constexpr uint32_t PAGE_EXECUTE_READ = 0x20;
inline constexpr uint32_t PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr uint32_t PAGE_GUARD = 0x100;

// One region of the address space, as VirtualQueryEx describes it. Gaps
// between mappings are MEM_FREE regions with PAGE_NOACCESS.
struct MemoryRegion {
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t state = MEM_FREE;
  uint32_t protect = PAGE_NOACCESS;
  uint32_t type = 0;  // MEM_IMAGE (file-backed), MEM_PRIVATE, or 0 for free
  std::string path;   // the mapped file or pseudo-name ("[stack]"); empty when anonymous
};

// One loaded module: a mapped file (or the kernel's [vdso]) from its first
// mapping at file offset 0 to the end of the last mapping of that file that
// follows it.
struct ModuleInfo {
  std::string name;  // the file name
  std::string path;  // the mapped path
  uint64_t base = 0;
  uint64_t size = 0;
};

class ProcessHandle {
 public:
  // OpenProcess: fails with the OS error when the process does not exist or
  // the asked rights cannot be had (PROCESS_DUP_HANDLE needs its descriptors
  // to be readable).
  static util::Result<ProcessHandle> open(uint32_t pid, uint32_t access);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  uint32_t pid() const { return pid_; }
  uint32_t access() const { return access_; }
  // The open descriptor (on Windows the process HANDLE, handle_win32.h),
  // with the rights it was opened with.
  int native_handle() const { return fd_; }

  // ReadProcessMemory: copies up to out.size() bytes from `address`; answers
  // how many were read (0 when none could be; a read stops at the first page
  // that cannot be read).
  size_t read_memory(uint64_t address, std::span<uint8_t> out) const;

  // The whole address space up to the end of the last mapping, regions in
  // ascending order (free gaps included). Empty when the map cannot be read.
  std::vector<MemoryRegion> memory_map() const;

 private:
  ProcessHandle(uint32_t pid, uint32_t access, int fd) : pid_(pid), access_(access), fd_(fd) {}
  uint32_t pid_ = 0;
  uint32_t access_ = 0;
  int fd_ = -1;
};

// VirtualQueryEx over a map from memory_map(): the region that holds
// `address`; none past the last region.
std::optional<MemoryRegion> query_region(const std::vector<MemoryRegion>& map, uint64_t address);

// The module snapshot of a process, in the order the system lists them (the
// program first on Windows; ascending address order on Linux). Error: the
// snapshot (the map) cannot be read.
util::Result<std::vector<ModuleInfo>> list_process_modules(uint32_t pid);
// The thread snapshot of a process: the ids of its threads, in the order the
// system lists them. Error: the process's thread list cannot be read.
util::Result<std::vector<uint32_t>> list_process_threads(uint32_t pid);

// Whether the process runs a 64-bit program (its executable's ELF class).
bool is_64bit_process(uint32_t pid);

// The 716-byte x86 CONTEXT (WOW64_CONTEXT) with its offsets.
inline constexpr size_t WOW64_CONTEXT_SIZE = 716;
inline constexpr size_t AMD64_CONTEXT_SIZE = 1232;
inline constexpr size_t AMD64_RSP = 0x98;
using Wow64Context = std::array<uint8_t, WOW64_CONTEXT_SIZE>;
namespace wow64 {
inline constexpr size_t FLAGS = 0, DR0 = 4, DR6 = 20, DR7 = 24, FLOAT_SAVE = 28, SEG_GS = 140, SEG_FS = 144,
                        SEG_ES = 148, SEG_DS = 152, EDI = 156, ESI = 160, EBX = 164, EDX = 168, ECX = 172,
                        EAX = 176, EBP = 180, EIP = 184, SEG_CS = 188, EFLAGS = 192, ESP = 196, SEG_SS = 200,
                        EXTENDED = 204;
// Reads the 32-bit little-endian field at `offset`.
uint32_t field(const Wow64Context& context, size_t offset);
}  // namespace wow64

class ThreadHandle {
 public:
  // OpenThread: fails when the thread is not (or no longer) one of `pid`'s.
  // On Windows the one handle opened here (suspend and resume, get context,
  // query information: 0x4A) serves every call below, so a thread id that a
  // later thread reuses is never acted on.
  static util::Result<ThreadHandle> open(uint32_t pid, uint32_t tid);

  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) = delete;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  // Resumes the thread when it is still suspended.
  ~ThreadHandle();

  // SuspendThread: stops the thread (ptrace attach and interrupt).
  util::Result<void> suspend();
  // Wow64GetThreadContext of the suspended thread: the registers named by
  // `flags` in the x86 CONTEXT layout, the flags word set to `flags`. Fails
  // with EINVAL's text for a thread that does not run 32-bit code.
  util::Result<Wow64Context> wow64_context(uint32_t flags);
  // GetThreadContext of a suspended thread that runs 64-bit code: the whole
  // AMD64 CONTEXT (1232 bytes, flags 0x10001F). Fails with EINVAL's text for
  // a 32-bit thread.
  util::Result<std::vector<uint8_t>> amd64_context();
  // ResumeThread: lets the thread run on (ptrace detach). Safe to repeat.
  void resume() noexcept;
  // Wow64GetThreadSelectorEntry: the base of the segment `selector` names,
  // as the kernel reported it while the thread was suspended (thread-local
  // storage descriptors only). Fails for a null or unknown selector.
  util::Result<uint32_t> wow64_selector_base(uint32_t selector) const;

  uint32_t tid() const { return tid_; }

 private:
  ThreadHandle(uint32_t pid, uint32_t tid) : pid_(pid), tid_(tid) {}
  uint32_t pid_ = 0;
  uint32_t tid_ = 0;
  bool attached_ = false;
  int handle_ = -1;         // Windows: the thread's HANDLE (handle_win32.h)
  int pending_signal_ = 0;  // a signal that arrived as we stopped it, handed back at detach
  // Thread-local storage descriptors read while suspended: (entry, base).
  std::vector<std::pair<uint32_t, uint32_t>> tls_bases_;
};

}  // namespace platform
