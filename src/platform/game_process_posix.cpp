/*
 * Inspects another Linux process through /proc, process_vm_readv and ptrace, and presents the
 * result in Windows terms. The memory map and the module list are both built from one parse of the
 * maps file, which yields mappings in ascending order without overlap. A thread must be suspended
 * before its registers can be read; suspending also records its thread-local segment bases, which
 * the selector lookup answers from later. Resuming detaches and hands back a signal caught on the
 * way in. System call failures mostly come back as errno text, though some optional reads just
 * leave zeros.
 */
#include "platform/game_process.h"

#include <asm/ldt.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/fd_posix.h"
#include "platform/os_file.h"

namespace platform {

using util::fail;
using util::Result;

namespace {

// The bare unexpected converts to a Result of any value type, so each function here can return it
// directly.
std::unexpected<util::Error> os_fail(int err) {
  return fail(util::ErrorCode::io, os_error_text(err), std::strerror(err));
}

constexpr size_t kMaxMapsBytes = 64u << 20;

// The whole of a /proc text file (their size reads as 0); empty on failure.
std::string read_proc_text(const std::string& path, size_t max_bytes) {
  posix::Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return {};
  std::string text;
  char buffer[65536];
  // The limit is tested before each read, so the text may pass max_bytes by less than one buffer.
  while (text.size() < max_bytes) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no end of file; without the retry the map would be cut
    // short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// `end` is exclusive, so a mapping's size is end - start.
struct Mapping {
  uint64_t start = 0, end = 0, offset = 0;
  char perms[4] = {'-', '-', '-', '-'};
  std::string path;
};

// The whole text must be hex digits: an empty field, trailing characters or a value beyond 64 bits
// all fail.
bool parse_hex(std::string_view text, uint64_t& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// "start-end perms offset dev inode   path"
std::optional<Mapping> parse_maps_line(std::string_view line) {
  // Takes the next word off the front of `line`, so the calls below must stay in the order of the
  // columns. Past the end it returns an empty field.
  auto next_field = [&line]() {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
  };
  Mapping m;
  std::string_view range = next_field();
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos || !parse_hex(range.substr(0, dash), m.start) ||
      !parse_hex(range.substr(dash + 1), m.end) || m.end <= m.start)
    return std::nullopt;
  std::string_view perms = next_field();
  if (perms.size() < 4) return std::nullopt;
  std::memcpy(m.perms, perms.data(), 4);
  if (!parse_hex(next_field(), m.offset)) return std::nullopt;
  (void)next_field();  // device
  (void)next_field();  // inode
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  // The path is the rest of the line rather than one more field, because file names may contain
  // spaces.
  m.path = std::string(line);
  return m;
}

std::optional<std::vector<Mapping>> read_mappings(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  // Tells an unreadable map from an empty one. The errno set here is the one list_process_modules
  // reports.
  if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
  const std::string text = read_proc_text(path, kMaxMapsBytes);
  std::vector<Mapping> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (auto m = parse_maps_line(std::string_view(text).substr(pos, end - pos))) {
      // The text is gathered over several reads while the process may be changing its map, so a
      // line can overlap an earlier one. Dropping it keeps the order that memory_map needs for its
      // gap sizes.
      if (out.empty() || m->start >= out.back().end) out.push_back(std::move(*m));
    }
    pos = end + 1;
  }
  return out;
}

uint32_t protection_of(const Mapping& m) {
  const bool r = m.perms[0] == 'r', w = m.perms[1] == 'w', x = m.perms[2] == 'x';
  // There is no write-only protection to map to, so write implies read: "-w-p" gives
  // PAGE_READWRITE and "-wxp" gives PAGE_EXECUTE_READWRITE.
  if (x) return w ? PAGE_EXECUTE_READWRITE : (r ? PAGE_EXECUTE_READ : 0x10);
  if (w) return PAGE_READWRITE;
  if (r) return PAGE_READONLY;
  return PAGE_NOACCESS;
}

// Anonymous memory and pseudo-names such as "[stack]" are no modules; the kernel's [vdso] is the
// one exception.
bool is_module_path(const std::string& path) {
  return (!path.empty() && path.front() == '/') || path == "[vdso]";
}

void put32(Wow64Context& c, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) c[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// ---- ProcessHandle ---------------------------------------------------------

Result<ProcessHandle> ProcessHandle::open(uint32_t pid, uint32_t access) {
  if (pid == 0) return os_fail(EINVAL);
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return os_fail(errno);
  // From here the handle owns the descriptor, so the early return below closes it.
  ProcessHandle handle(pid, access, static_cast<int>(fd));
  // This is the only right tested here; the others are just recorded, and lacking them shows when
  // the process is read.
  if (access & PROCESS_DUP_HANDLE) {
    // Duplicating handles means reading the process's descriptors.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (!dir) return os_fail(errno);
    ::closedir(dir);
  }
  return handle;
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), access_(other.access_), fd_(other.fd_) {
  // Leaves the source without a descriptor, so that only one of the two objects closes it.
  other.fd_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    access_ = other.access_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

size_t ProcessHandle::read_memory(uint64_t address, std::span<uint8_t> out) const {
  if (out.empty()) return 0;
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), out.size()};
  const ssize_t n = ::process_vm_readv(static_cast<pid_t>(pid_), &local, 1, &remote, 1, 0);
  // A failed read and an empty one both answer 0; the error itself is not passed on.
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::vector<MemoryRegion> ProcessHandle::memory_map() const {
  std::vector<MemoryRegion> out;
  auto mappings = read_mappings(pid_);
  if (!mappings) return out;
  uint64_t at = 0;
  for (const Mapping& m : *mappings) {
    // `at` is the end of the previous mapping. If that is 0x1000 and the next starts at 0x3000, a
    // free region of 0x2000 bytes at 0x1000 fills the gap, which keeps the regions contiguous for
    // query_region.
    if (m.start > at) out.push_back(MemoryRegion{at, m.start - at, MEM_FREE, PAGE_NOACCESS, 0, {}});
    MemoryRegion r;
    r.base = m.start;
    r.size = m.end - m.start;
    r.protect = protection_of(m);
    // A mapping without any access is reserved address space, never readable.
    r.state = r.protect == PAGE_NOACCESS ? 0x2000 : MEM_COMMIT;
    // Only a real path counts as an image; "[heap]" and other pseudo-names are private memory that
    // still carries its name.
    r.type = (!m.path.empty() && m.path.front() == '/') ? MEM_IMAGE : MEM_PRIVATE;
    r.path = m.path;
    out.push_back(std::move(r));
    at = m.end;
  }
  return out;
}

Result<std::vector<ModuleInfo>> list_process_modules(uint32_t pid) {
  auto mappings = read_mappings(pid);
  if (!mappings) return os_fail(errno ? errno : ESRCH);
  std::vector<ModuleInfo> out;
  for (const Mapping& m : *mappings) {
    if (!is_module_path(m.path)) continue;
    // Offset 0 opens a new module, even for a file already listed, so a file mapped twice from its
    // start appears twice.
    if (m.offset == 0 || m.path == "[vdso]") {
      ModuleInfo mod;
      mod.path = m.path;
      const size_t slash = m.path.rfind('/');
      mod.name = slash == std::string::npos ? m.path : m.path.substr(slash + 1);
      mod.base = m.start;
      mod.size = m.end - m.start;
      out.push_back(std::move(mod));
    } else if (!out.empty() && out.back().path == m.path && m.start >= out.back().base) {
      // The size runs from the first base and takes in gaps between the parts. Mappings
      // 0x1000-0x2000 and 0x4000-0x5000 of one file give 0x4000.
      out.back().size = m.end - out.back().base;
    }
  }
  return out;
}

Result<std::vector<uint32_t>> list_process_threads(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_fail(errno);
  std::vector<uint32_t> out;
  while (dirent* entry = ::readdir(dir)) {
    uint32_t tid = 0;
    const std::string_view name(entry->d_name);
    auto r = std::from_chars(name.data(), name.data() + name.size(), tid);
    // "." and ".." do not parse as numbers and are skipped here.
    if (r.ec == std::errc() && r.ptr == name.data() + name.size() && tid != 0) out.push_back(tid);
  }
  ::closedir(dir);
  return out;
}

// ---- ThreadHandle ----------------------------------------------------------

Result<ThreadHandle> ThreadHandle::open(uint32_t pid, uint32_t tid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
  struct stat st {};
  // The path holds both ids, so a thread of some other process fails here. Nothing is attached
  // yet.
  if (tid == 0 || ::stat(path.c_str(), &st) != 0) return os_fail(tid == 0 ? EINVAL : errno);
  return ThreadHandle(pid, tid);
}

ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : pid_(other.pid_),
      tid_(other.tid_),
      attached_(other.attached_),
      pending_signal_(other.pending_signal_),
      tls_bases_(std::move(other.tls_bases_)) {
  // The source must forget the attachment, or its destructor would let the thread run while the
  // new object still counts on it being stopped.
  other.attached_ = false;
}

ThreadHandle::~ThreadHandle() {
  resume();
}

Result<void> ThreadHandle::suspend() {
  if (attached_) return {};
  const pid_t tid = static_cast<pid_t>(tid_);
  // Seizing attaches without stopping the thread; the interrupt below asks for the stop, and
  // waitpid confirms it. Registers cannot be read before that.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return os_fail(errno);
  attached_ = true;
  pending_signal_ = 0;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    const int err = errno;
    attached_ = false;  // not stopped: a detach would fail; the seize ends with the thread
    return os_fail(err);
  }
  for (;;) {
    int status = 0;
    // __WALL makes the wait cover threads made by clone, which a plain waitpid may leave out.
    const pid_t r = ::waitpid(tid, &status, __WALL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      const int err = errno;
      attached_ = false;
      return os_fail(err);
    }
    // The thread ended before it could stop, so there is nothing left to detach from.
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      attached_ = false;
      return os_fail(ESRCH);
    }
    if (WIFSTOPPED(status)) {
      const int event = status >> 16;
      // A stop caused by the interrupt carries an event number above bit 16, while a signal about
      // to be delivered has event 0. Status 0x0A7F is such a stop for signal 10, which is kept so
      // that resume can deliver it.
      if (event == 0 && WSTOPSIG(status) != SIGTRAP) pending_signal_ = WSTOPSIG(status);
      break;
    }
  }
  // The thread-local storage descriptors can only be read while stopped.
  user_regs_struct regs{};
  // Failure here does not fail the suspension; it only leaves later selector lookups without an
  // answer.
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
    for (uint64_t selector : {regs.fs, regs.gs}) {
      // Bit 2 selects the local descriptor table, which this request does not read. Selector 0x63
      // has it clear and names entry 0x63 >> 3 = 12.
      if (selector == 0 || (selector & 4) != 0) continue;
      user_desc desc{};
      const uint32_t entry = static_cast<uint32_t>(selector >> 3);
      if (::ptrace(PTRACE_GET_THREAD_AREA, tid, reinterpret_cast<void*>(static_cast<uintptr_t>(entry)),
                   &desc) == 0 &&
          !desc.seg_not_present)
        tls_bases_.emplace_back(entry, desc.base_addr);
    }
  }
  return {};
}

Result<Wow64Context> ThreadHandle::wow64_context(uint32_t flags) {
  // Needs a successful suspend first, since ptrace serves registers only of a stopped thread.
  if (!attached_) return os_fail(ESRCH);
  const pid_t tid = static_cast<pid_t>(tid_);
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return os_fail(errno);
  // 0x23 is the 32-bit user code segment of a 64-bit kernel.
  if (regs.cs != 0x23) return os_fail(EINVAL);
  // Zeroed, so that register groups not asked for read as 0 rather than as stray bytes.
  Wow64Context c{};
  put32(c, wow64::FLAGS, flags);
  if (flags & 0x10) {  // debug registers
    // Debug registers 4 and 5 are left out because the CONTEXT layout has no slots for them.
    const size_t dr[] = {0, 1, 2, 3, 6, 7};
    const size_t at[] = {wow64::DR0, wow64::DR0 + 4, wow64::DR0 + 8, wow64::DR0 + 12, wow64::DR6, wow64::DR7};
    for (int i = 0; i < 6; ++i) {
      // The peeked value is the return value, so -1 can be valid data; only errno, cleared
      // beforehand, tells a failure. A register that fails stays 0.
      errno = 0;
      const long v = ::ptrace(
          PTRACE_PEEKUSER, tid,
          reinterpret_cast<void*>(offsetof(struct user, u_debugreg) + dr[i] * sizeof(long)), nullptr);
      if (errno == 0) put32(c, at[i], static_cast<uint32_t>(v));
    }
  }
  if (flags & 0x4) {  // segments
    put32(c, wow64::SEG_GS, static_cast<uint32_t>(regs.gs));
    put32(c, wow64::SEG_FS, static_cast<uint32_t>(regs.fs));
    put32(c, wow64::SEG_ES, static_cast<uint32_t>(regs.es));
    put32(c, wow64::SEG_DS, static_cast<uint32_t>(regs.ds));
  }
  if (flags & 0x2) {  // integer
    put32(c, wow64::EDI, static_cast<uint32_t>(regs.rdi));
    put32(c, wow64::ESI, static_cast<uint32_t>(regs.rsi));
    put32(c, wow64::EBX, static_cast<uint32_t>(regs.rbx));
    put32(c, wow64::EDX, static_cast<uint32_t>(regs.rdx));
    put32(c, wow64::ECX, static_cast<uint32_t>(regs.rcx));
    put32(c, wow64::EAX, static_cast<uint32_t>(regs.rax));
  }
  if (flags & 0x1) {  // control
    put32(c, wow64::EBP, static_cast<uint32_t>(regs.rbp));
    put32(c, wow64::EIP, static_cast<uint32_t>(regs.rip));
    put32(c, wow64::SEG_CS, static_cast<uint32_t>(regs.cs));
    put32(c, wow64::EFLAGS, static_cast<uint32_t>(regs.eflags));
    put32(c, wow64::ESP, static_cast<uint32_t>(regs.rsp));
    put32(c, wow64::SEG_SS, static_cast<uint32_t>(regs.ss));
  }
  if (flags & 0x28) {  // floating point, extended
    user_fpregs_struct fp{};
    // When this read fails the floating-point areas stay zero and the call still succeeds.
    if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0) {
      static_assert(sizeof(fp) == 512);
      // The 512-byte FXSAVE image at offset 204 ends at 716, exactly the size of the context; the
      // assertion above guards that.
      if (flags & 0x20) std::memcpy(c.data() + wow64::EXTENDED, &fp, sizeof fp);
      if (flags & 0x8) {
        // FNSAVE form from the FXSAVE image: full tag word from the abridged one.
        uint32_t tag = 0;
        // Each abridged bit widens to two: 0 for a register in use, 3 for an empty one. With ftw
        // 0x01 the tag word is 0xFFFC.
        for (int i = 0; i < 8; ++i) tag |= ((fp.ftw >> i) & 1 ? 0u : 3u) << (2 * i);
        put32(c, wow64::FLOAT_SAVE + 0, fp.cwd);
        put32(c, wow64::FLOAT_SAVE + 4, fp.swd);
        put32(c, wow64::FLOAT_SAVE + 8, tag);
        put32(c, wow64::FLOAT_SAVE + 12, static_cast<uint32_t>(fp.rip));
        // The opcode belongs in the upper half of this field; the lower half, the code selector,
        // stays 0.
        put32(c, wow64::FLOAT_SAVE + 16, static_cast<uint32_t>(fp.fop) << 16);
        put32(c, wow64::FLOAT_SAVE + 20, static_cast<uint32_t>(fp.rdp));
        const auto* st = reinterpret_cast<const uint8_t*>(fp.st_space);
        // FXSAVE pads each 10-byte register to 16 bytes, while FNSAVE packs them. The last one
        // ends at offset 136, short of SEG_GS at 140.
        for (int i = 0; i < 8; ++i) std::memcpy(c.data() + wow64::FLOAT_SAVE + 28 + 10 * i, st + 16 * i, 10);
      }
    }
  }
  return c;
}

Result<std::vector<uint8_t>> ThreadHandle::amd64_context() {
  if (!attached_) return os_fail(ESRCH);
  const pid_t tid = static_cast<pid_t>(tid_);
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return os_fail(errno);
  // The mirror of the test in wow64_context: a thread in 32-bit code is refused, so a caller can
  // try one and fall back to the other.
  if (regs.cs == 0x23) return os_fail(EINVAL);
  std::vector<uint8_t> c(AMD64_CONTEXT_SIZE, 0);
  auto put = [&c](size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) c[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0x30, 0x10001F, 4);
  put(0x38, regs.cs, 2);
  put(0x3A, regs.ds, 2);
  put(0x3C, regs.es, 2);
  put(0x3E, regs.fs, 2);
  put(0x40, regs.gs, 2);
  put(0x42, regs.ss, 2);
  put(0x44, regs.eflags, 4);
  // The order is that of the AMD64 CONTEXT, not of ptrace's structure. rsp is at index 4 and so
  // lands at 0x78 + 0x20 = 0x98, which is AMD64_RSP.
  const uint64_t gprs[] = {regs.rax, regs.rcx, regs.rdx, regs.rbx, regs.rsp, regs.rbp, regs.rsi, regs.rdi,
                           regs.r8,  regs.r9,  regs.r10, regs.r11, regs.r12, regs.r13, regs.r14, regs.r15};
  for (size_t i = 0; i < 16; ++i) put(0x78 + 8 * i, gprs[i], 8);
  put(0xF8, regs.rip, 8);
  user_fpregs_struct fp{};
  if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0) {
    // The FXSAVE image fits this layout unchanged; mxcsr also has a slot of its own near the
    // front. If the read fails, both stay zero.
    std::memcpy(c.data() + 0x100, &fp, sizeof fp);
    put(0x34, fp.mxcsr, 4);
  }
  return c;
}

bool is_64bit_process(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  posix::Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char ident[5] = {};
  // Byte 4 of an ELF header is the class, 2 meaning 64-bit. An executable that cannot be opened
  // also answers false, so false alone does not prove a 32-bit program.
  return in.fd >= 0 && ::read(in.fd, ident, 5) == 5 && ident[4] == 2;
}

void ThreadHandle::resume() noexcept {
  if (!attached_) return;
  // Cleared before the detach, so a second call or the destructor does nothing, even when the
  // detach fails because the thread is gone.
  attached_ = false;
  (void)::ptrace(PTRACE_DETACH, static_cast<pid_t>(tid_), nullptr,
                 reinterpret_cast<void*>(static_cast<uintptr_t>(pending_signal_)));
  pending_signal_ = 0;
}

Result<uint32_t> ThreadHandle::wow64_selector_base(uint32_t selector) const {
  // The same selectors are skipped in suspend, so no base is ever recorded for them.
  if (selector == 0 || (selector & 4) != 0) return os_fail(EINVAL);
  for (const auto& [entry, base] : tls_bases_)
    if (entry == (selector >> 3)) return base;
  return os_fail(EINVAL);
}

}  // namespace platform
