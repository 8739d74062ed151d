/*
 * Builds a minidump of another Linux process from /proc, ptrace-style thread handles and remote
 * memory reads. write_minidump first samples the threads' registers and stack pointers, then picks
 * address ranges, copies them into the file, and only then writes the streams that describe them,
 * since each refers to file offsets already assigned. Writer holds the one shared state, the
 * running end of the file and whether the cancel callback still wants to be asked. Bytes assembles
 * each record, and the list of pieces ties addresses to file offsets for the thread and memory
 * lists. The directory and finally the header close the file.
 */
#include "platform/minidump.h"

#include <cpuid.h>
#include <dirent.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_version.h"
#include "platform/os_file.h"
#include "util/utf16.h"

namespace platform {

namespace {

using util::Result;

// Takes the error number as an argument instead of reading errno, so the writer can also raise
// fixed errors such as ECANCELED, ESRCH and EFBIG.
std::unexpected<util::Error> os_fail(int err) {
  return util::fail(util::ErrorCode::io, os_error_text(err), std::strerror(err));
}

constexpr uint32_t kContextFlags = 0x1003F;
// Size of one remote read, and so also the most memory copied between two questions to the cancel
// callback.
constexpr uint64_t kChunk = 1u << 20;
constexpr uint64_t kStackCap = 1u << 20;
constexpr size_t kMaxCallbackRanges = 1u << 16;
// One total shared by all threads, not a limit for each.
constexpr size_t kMaxIndirectRanges = 4096;
constexpr uint64_t kIndirectHalf = 128;
constexpr size_t kMaxHandles = 16384;
constexpr uint64_t kPage = 4096;

// Little-endian record builder.
struct Bytes {
  // Fields are appended byte by byte with no padding, so the order and width of the calls at each
  // use are the record layout. Adding, dropping or widening one call shifts everything after it.
  std::string s;
  void u8(uint8_t v) { s.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void zeros(size_t n) { s.append(n, '\0'); }
};

// A size and file offset as the format stores them, both 32 bits wide. Both zero stands for data
// that is not in the dump.
struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

// Describes bytes that were really read, not the range asked for, so one requested span can yield
// several pieces with gaps between them. Offsets are 64-bit here because the copied memory may
// pass 4 GiB.
struct Piece {  // memory written to the file
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t rva = 0;
};

// What is kept of a thread after it runs again. The stack fields stay zero when its stack pointer
// lies in no readable region; the thread is still listed, with its context.
struct ThreadSample {
  uint32_t tid = 0;
  std::string context;  // x86 or AMD64 CONTEXT
  uint64_t teb = 0;
  uint64_t stack_start = 0;
  uint64_t stack_size = 0;
  std::string stack_bytes;  // read for the indirect-memory scan
};

// Hands out file offsets in increasing order and tracks the end itself. It keeps a reference to
// the file, which must outlive it.
class Writer {
 public:
  Writer(PrivateFile& file, MinidumpCallback callback, void* param, uint32_t pid)
      : file_(file), callback_(callback), param_(param), pid_(pid) {}

  // Appends at the end, aligned to 8; answers the offset written at.
  Result<uint64_t> append(std::string_view bytes) {
    // Rounds up to a multiple of 8: an end of 45 becomes 48, while 48 stays. The skipped bytes are
    // not written, and the end moves even when there is nothing to append.
    end_ = (end_ + 7) & ~uint64_t{7};
    const uint64_t at = end_;
    if (!bytes.empty()) {
      auto w = file_.write_at(at, bytes);
      if (!w) return std::unexpected(w.error());
      end_ += bytes.size();
    }
    return at;
  }
  // Appends at the end without alignment.
  Result<uint64_t> append_raw(std::string_view bytes) {
    // Back-to-back placement matters for the 64-bit memory list, which stores a single file offset
    // for all ranges; padding between two pieces would shift every later one.
    const uint64_t at = end_;
    auto w = file_.write_at(at, bytes);
    if (!w) return std::unexpected(w.error());
    end_ += bytes.size();
    return at;
  }
  uint64_t end() const { return end_; }
  void start_at(uint64_t offset) { end_ = offset; }

  // The cancel callback; true when the dump is to stop.
  bool cancelled() {
    // Once the callback has cleared check_cancel it is not asked again, and every later call
    // answers false.
    if (!ask_cancel_ || !callback_) return false;
    MinidumpCallbackInput in{pid_, MINIDUMP_CANCEL_CALLBACK};
    MinidumpCallbackOutput out;
    // A callback that answers false has not handled the question: the dump goes on and it will be
    // asked again next time.
    if (!callback_(param_, &in, &out)) return false;
    if (!out.check_cancel) ask_cancel_ = false;
    // The answer that ends the asking still counts, so a callback can clear check_cancel and
    // cancel in the same reply.
    return out.cancel;
  }

  // Ranges from the memory callback, until it answers false.
  std::vector<std::pair<uint64_t, uint64_t>> callback_ranges() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (!callback_) return out;
    // Also stops after kMaxCallbackRanges ranges have been kept; empty ranges are dropped and not
    // counted.
    while (out.size() < kMaxCallbackRanges) {
      MinidumpCallbackInput in{pid_, MINIDUMP_MEMORY_CALLBACK};
      MinidumpCallbackOutput o;
      if (!callback_(param_, &in, &o)) break;
      if (o.memory_size > 0) out.emplace_back(o.memory_base, o.memory_size);
    }
    return out;
  }

 private:
  PrivateFile& file_;
  MinidumpCallback callback_;
  void* param_;
  uint32_t pid_;
  uint64_t end_ = 0;
  bool ask_cancel_ = true;
};

std::string minidump_string(std::string_view utf8) {
  const std::u16string text = util::utf8_to_utf16(utf8);
  Bytes b;
  // The length is in bytes and leaves out the terminator: "ab" gives 4, then two units and a zero
  // unit, 10 bytes in all. Characters outside the basic plane count as two units.
  b.u32(static_cast<uint32_t>(text.size() * 2));
  for (char16_t c : text) b.u16(static_cast<uint16_t>(c));
  b.u16(0);
  return b.s;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  // Reads until the stream ends instead of asking for the size, which /proc files report as 0. The
  // text stops at 1 MiB, and a file that cannot be opened gives an empty string.
  while (in && text.size() < (1u << 20)) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return text;
}

// Fields of /proc/<pid>/task/<tid>/stat after the command name: [0] is the state.
std::vector<std::string> stat_fields(uint32_t pid, uint32_t tid) {
  const std::string text =
      read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::vector<std::string> out;
  // The command name may itself hold spaces and parentheses, so the last ')' marks its end: "12
  // (a) b) S 1" gives "S" and "1". Field n of the kernel's numbering thus lands at index n - 3.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(text.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

uint64_t to_u64(const std::string& text) {
  uint64_t v = 0;
  // On text that is no number, or one too large, from_chars leaves v untouched and the answer is
  // 0.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

uint64_t boot_unix_seconds() {
  std::istringstream in(read_text("/proc/stat"));
  std::string word;
  while (in >> word) {
    if (word == "btime") {
      uint64_t v = 0;
      in >> v;
      return v;
    }
  }
  // Zero means the boot time is unknown; the thread info list then writes creation times as 0.
  return 0;
}

bool readable(const MemoryRegion& r) {
  return r.state == MEM_COMMIT && (r.protect & (PAGE_NOACCESS | PAGE_GUARD)) == 0;
}

// Sorted, merged copy of `ranges`.
std::vector<std::pair<uint64_t, uint64_t>> merge(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  // Takes (start, size) pairs but answers (start, end) pairs. Sorting by start means each range
  // need only be compared with the last one kept.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> out;  // (start, end)
  for (auto [start, size] : ranges) {
    if (size == 0) continue;
    // A range that would run past the top of the address space is cut at UINT64_MAX instead of
    // wrapping to a small end.
    const uint64_t end = start + size < start ? UINT64_MAX : start + size;
    // Ranges that merely touch are joined too: 0x1000 to 0x2000 and 0x2000 to 0x3000 become one.
    // No byte is then copied into the dump twice.
    if (!out.empty() && start <= out.back().second)
      out.back().second = std::max(out.back().second, end);
    else
      out.emplace_back(start, end);
  }
  return out;
}

// Reads [start, end) of the game and appends what can be read, unaligned,
// as pieces. Unreadable pages are skipped. False when the dump was cancelled.
Result<bool> copy_memory(const ProcessHandle& process, Writer& w, uint64_t start, uint64_t end,
                         std::vector<Piece>& pieces) {
  std::vector<uint8_t> buffer;
  uint64_t at = start;
  while (at < end) {
    if (w.cancelled()) return false;
    const uint64_t want = std::min(kChunk, end - at);
    buffer.assign(want, 0);
    const size_t got = process.read_memory(at, buffer);
    if (got > 0) {
      auto written = w.append_raw(std::string_view(reinterpret_cast<const char*>(buffer.data()), got));
      if (!written) return std::unexpected(written.error());
      // Extends the last piece only when the new bytes follow it both in the process and in the
      // file. Two full chunks read from 0x100000 become one piece of 2 MiB; after a skipped page a
      // new piece begins.
      if (!pieces.empty() && pieces.back().start + pieces.back().size == at &&
          pieces.back().rva + pieces.back().size == *written)
        pieces.back().size += got;
      else
        pieces.push_back(Piece{at, got, *written});
      at += got;
    }
    // By now `at` stands where reading stopped. With 0x3000 bytes read from 0x1000 it is 0x4000,
    // and the next try starts at 0x5000; a stop at 0x4010 also goes on at 0x5000. Adding a whole
    // page first guarantees progress when `at` is already aligned.
    if (got < want) at = ((at + kPage) & ~(kPage - 1));  // past the page that failed
  }
  return true;
}

}  // namespace

Result<void> write_minidump(const ProcessHandle& process, uint32_t pid, PrivateFile& file, uint32_t dump_type,
                            std::span<const MinidumpUserStream> user_streams, MinidumpCallback callback,
                            void* param) {
  // Handle data means duplicating the game's handles: only with that right.
  if ((process.access() & PROCESS_DUP_HANDLE) == 0) dump_type &= ~MiniDumpWithHandleData;
  Writer w(file, callback, param, pid);
  // The header takes exactly 32 bytes, six 32-bit fields and one 64-bit field, so the first data
  // may start right behind it.
  w.start_at(32);  // the header is written last
  const auto cancelled = [] { return os_fail(ECANCELED); };
  struct Entry {
    uint32_t type;
    Location where;
  };
  std::vector<Entry> directory;
  auto add_stream = [&](uint32_t type, std::string_view bytes) -> Result<void> {
    auto at = w.append(bytes);
    if (!at) return std::unexpected(at.error());
    // The directory holds 32-bit offsets. Streams follow the copied memory in the file, so a dump
    // whose memory pushes them past 4 GiB fails here.
    if (*at > UINT32_MAX) return os_fail(EFBIG);
    directory.push_back(
        Entry{type, Location{static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(*at)}});
    return {};
  };
  // Answering 0 for an offset that does not fit needs no error of its own: the end only grows, so
  // the add_stream call that follows each use fails with EFBIG.
  auto rva32 = [](uint64_t at) { return at > UINT32_MAX ? 0u : static_cast<uint32_t>(at); };

  if (w.cancelled()) return cancelled();
  auto tids = list_process_threads(pid);
  if (!tids) return std::unexpected(tids.error());
  std::sort(tids->begin(), tids->end());
  const std::vector<MemoryRegion> map = process.memory_map();
  // An empty map is taken to mean that the process has gone.
  if (map.empty()) return os_fail(ESRCH);

  // A 64-bit program (where no 32-bit one can run) gets AMD64 contexts.
  const bool wide = is_64bit_process(pid);
  const size_t word = wide ? 8 : 4;
  // Threads: each suspended only while its context is read.
  std::vector<ThreadSample> threads;
  for (uint32_t tid : *tids) {
    if (w.cancelled()) return cancelled();
    auto thread = ThreadHandle::open(pid, tid);
    // A thread that cannot be opened or suspended, for instance because it ended after the
    // listing, is left out rather than failing the dump.
    if (!thread || !thread->suspend()) continue;
    ThreadSample t;
    t.tid = tid;
    uint64_t esp = 0;
    if (wide) {
      auto context = thread->amd64_context();
      // Resumes before looking at the result, so a failed read cannot leave the thread stopped.
      thread->resume();
      if (!context) continue;
      t.context.assign(context->begin(), context->end());
      // Puts the 64-bit stack pointer together from its little-endian bytes in the raw context.
      for (int i = 0; i < 8; ++i) esp |= static_cast<uint64_t>((*context)[AMD64_RSP + i]) << (8 * i);
    } else {
      auto context = thread->wow64_context(kContextFlags);
      thread->resume();
      if (!context) continue;
      t.context.assign(context->begin(), context->end());
      // The thread block's address is the base of the FS segment; if it cannot be looked up, the
      // field stays 0.
      if (auto teb = thread->wow64_selector_base(wow64::field(*context, wow64::SEG_FS))) t.teb = *teb;
      esp = wow64::field(*context, wow64::ESP);
    }
    if (auto region = query_region(map, esp); region && readable(*region)) {
      t.stack_start = esp;
      // The live stack runs from the stack pointer up to the region's end, at most 1 MiB. With a
      // region ending at 0x1100000 and esp at 0xFFE000, 0x102000 bytes remain and 0x100000 are
      // taken.
      t.stack_size = std::min(kStackCap, region->base + region->size - esp);
      t.stack_bytes.assign(t.stack_size, '\0');
      const size_t got = process.read_memory(
          esp, std::span(reinterpret_cast<uint8_t*>(t.stack_bytes.data()), t.stack_bytes.size()));
      // Cut to what was read, so the pointer scan below does not take the zero filler for stack
      // contents.
      t.stack_bytes.resize(got);
    }
    threads.push_back(std::move(t));
  }
  auto modules = list_process_modules(pid);
  // Without a module list the dump goes on with an empty one.
  if (!modules) modules.emplace();

  // Memory.
  const bool full = dump_type & MiniDumpWithFullMemory;
  // The callback is asked for either kind of dump, but only the partial one adds its answers to
  // the spans.
  const auto extra = w.callback_ranges();
  std::vector<Piece> pieces;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // (start, end)
  if (full) {
    for (const MemoryRegion& r : map)
      if (readable(r) && r.path != "[vvar]") spans.emplace_back(r.base, r.base + r.size);
  } else {
    std::vector<std::pair<uint64_t, uint64_t>> wanted = extra;
    // Threads without a readable stack add an empty range here, which merge drops.
    for (const ThreadSample& t : threads) wanted.emplace_back(t.stack_start, t.stack_size);
    if (dump_type & MiniDumpWithModuleHeaders)
      for (const ModuleInfo& m : *modules) wanted.emplace_back(m.base, std::min<uint64_t>(m.size, kPage));
    if (dump_type & MiniDumpWithIndirectlyReferencedMemory) {
      size_t added = 0;
      for (const ThreadSample& t : threads) {
        // Treats each word of the stack as a possible pointer, stepping from the stack pointer.
        // Threads are scanned in order of id, so earlier ones use up the shared limit first.
        for (size_t i = 0; i + word <= t.stack_bytes.size() && added < kMaxIndirectRanges; i += word) {
          uint64_t v = 0;
          // A 4-byte word fills the low half of the zeroed value, as x86 is little-endian.
          std::memcpy(&v, t.stack_bytes.data() + i, word);
          auto region = query_region(map, v);
          // Values below kIndirectHalf are skipped because the subtraction below would wrap
          // around.
          if (!region || !readable(*region) || v < kIndirectHalf) continue;
          // The window is clipped to its region: for v = 0x5010 in a region starting at 0x5000 it
          // runs from 0x5000 to 0x5090, 0x90 bytes instead of 0x100.
          const uint64_t from = std::max<uint64_t>(region->base, v - kIndirectHalf);
          const uint64_t to = std::min<uint64_t>(region->base + region->size, v + kIndirectHalf);
          wanted.emplace_back(from, to - from);
          ++added;
        }
      }
    }
    spans = merge(std::move(wanted));
  }
  // Only the start of the memory block is aligned. Nothing else may be appended until the loop
  // below is done, or the pieces would no longer lie back to back.
  const uint64_t memory_base = (w.end() + 7) & ~uint64_t{7};
  w.start_at(memory_base);
  for (auto [start, end] : spans) {
    auto copied = copy_memory(process, w, start, end, pieces);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) return cancelled();
  }
  // Finds a thread's stack inside the memory already copied instead of storing it twice. For a
  // piece at 0x1000 of size 0x3000 and offset 0x800, a stack starting at 0x2000 lies at offset
  // 0x1800. The size is cut where the piece ends, and a stack that was not copied or lies beyond
  // 32-bit offsets gives an empty location.
  auto stack_location = [&](const ThreadSample& t) {
    for (const Piece& p : pieces) {
      if (t.stack_start >= p.start && t.stack_start < p.start + p.size) {
        const uint64_t rva = p.rva + (t.stack_start - p.start);
        const uint64_t size = std::min(t.stack_size, p.start + p.size - t.stack_start);
        if (rva <= UINT32_MAX && size <= UINT32_MAX)
          return Location{static_cast<uint32_t>(size), static_cast<uint32_t>(rva)};
      }
    }
    return Location{};
  };
  if (w.cancelled()) return cancelled();

  // Thread list.
  {
    // Contexts go into the file first, because the thread records need their offsets.
    std::vector<Location> contexts;
    for (const ThreadSample& t : threads) {
      auto at = w.append(t.context);
      if (!at) return std::unexpected(at.error());
      contexts.push_back(Location{static_cast<uint32_t>(t.context.size()), rva32(*at)});
    }
    Bytes b;
    b.u32(static_cast<uint32_t>(threads.size()));
    for (size_t i = 0; i < threads.size(); ++i) {
      const ThreadSample& t = threads[i];
      const Location stack = stack_location(t);
      b.u32(t.tid);
      b.u32(0);  // suspend count
      b.u32(0);  // priority class
      b.u32(0);  // priority
      b.u64(t.teb);
      b.u64(t.stack_start);
      b.u32(stack.size);
      b.u32(stack.rva);
      b.u32(contexts[i].size);
      b.u32(contexts[i].rva);
    }
    if (auto r = add_stream(minidump_stream::ThreadList, b.s); !r) return r;
  }

  // Module list.
  {
    // Likewise the name strings come before the list; names[i] belongs to module i.
    std::vector<uint32_t> names;
    for (const ModuleInfo& m : *modules) {
      auto at = w.append(minidump_string(m.path));
      if (!at) return std::unexpected(at.error());
      names.push_back(rva32(*at));
    }
    Bytes b;
    b.u32(static_cast<uint32_t>(modules->size()));
    for (size_t i = 0; i < modules->size(); ++i) {
      const ModuleInfo& m = (*modules)[i];
      b.u64(m.base);
      b.u32(static_cast<uint32_t>(std::min<uint64_t>(m.size, UINT32_MAX)));
      b.u32(0);  // checksum
      b.u32(0);  // time stamp
      b.u32(names[i]);
      // Room for the 52-byte fixed version block. It stays zero when the module has no version
      // data, its size is over 1 MiB or its root value is too short.
      std::string fixed(52, '\0');
      if (const uint32_t size = file_version_info_size(m.path); size > 0 && size <= (1u << 20)) {
        if (auto block = file_version_info(m.path, size)) {
          if (auto root = version_root_value(*block); root && root->size() >= 52)
            std::memcpy(fixed.data(), root->data(), 52);
        }
      }
      b.s += fixed;
      b.zeros(8 + 8 + 8 + 8);  // CodeView and misc records, reserved
    }
    if (auto r = add_stream(minidump_stream::ModuleList, b.s); !r) return r;
  }

  // System info: a 32-bit x86 process on Linux.
  {
    utsname u{};
    ::uname(&u);
    // Separators become spaces so that the numbers can be read in turn: "6.8.0-45-generic" gives
    // 6, 8 and 0. Parts that are missing stay 0.
    uint32_t major = 0, minor = 0, build = 0;
    {
      std::string release = u.release;
      std::replace(release.begin(), release.end(), '.', ' ');
      std::replace(release.begin(), release.end(), '-', ' ');
      std::istringstream in(release);
      in >> major >> minor >> build;
    }
    auto csd = w.append(
        minidump_string(std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine));
    if (!csd) return std::unexpected(csd.error());
    unsigned a = 0, bx = 0, c = 0, d = 0;
    uint32_t vendor[3] = {0, 0, 0}, version = 0, features = 0;
    if (__get_cpuid(0, &a, &bx, &c, &d)) {
      // CPUID leaf 0 spells the vendor name in the order EBX, EDX, ECX, hence d before c.
      vendor[0] = bx;
      vendor[1] = d;
      vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &bx, &c, &d)) {
      version = a;
      features = d;
    }
    const uint32_t family = (version >> 8) & 0xF, model = (version >> 4) & 0xF, stepping = version & 0xF;
    Bytes b;
    b.u16(wide ? 9 : 0);  // PROCESSOR_ARCHITECTURE_AMD64 or _INTEL
    b.u16(static_cast<uint16_t>(family));
    // Model in the high byte, stepping in the low one: a version of 0x6A5 has family 6, model 0xA
    // and stepping 5, and gives 0xA05 here.
    b.u16(static_cast<uint16_t>((model << 8) | stepping));
    // The count has a single byte, and hardware_concurrency may answer 0 when it does not know, so
    // the value is held between 1 and 255.
    b.u8(static_cast<uint8_t>(std::min(255u, std::max(1u, std::thread::hardware_concurrency()))));
    b.u8(1);  // workstation
    b.u32(major);
    b.u32(minor);
    b.u32(build);
    b.u32(0x8201);  // Linux
    b.u32(rva32(*csd));
    b.u16(0);
    b.u16(0);
    b.u32(vendor[0]);
    b.u32(vendor[1]);
    b.u32(vendor[2]);
    b.u32(version);
    b.u32(features);
    b.u32(0);
    if (auto r = add_stream(minidump_stream::SystemInfo, b.s); !r) return r;
  }

  // Misc info: the process id.
  {
    Bytes b;
    // The record's own size: three 32-bit fields and 12 zero bytes. The flag after it marks the
    // process id as the only valid field, so the zero times are not taken for real ones.
    b.u32(24);
    b.u32(1);  // MINIDUMP_MISC1_PROCESS_ID
    b.u32(pid);
    b.zeros(12);
    if (auto r = add_stream(minidump_stream::MiscInfo, b.s); !r) return r;
  }

  if (dump_type & MiniDumpWithFullMemoryInfo) {
    Bytes b;
    // Header size, then entry size; readers step through the list by these, so they must match the
    // fields written below.
    b.u32(16);
    b.u32(48);
    b.u64(map.size());
    for (const MemoryRegion& r : map) {
      b.u64(r.base);
      // Each region that is not free is given as its own allocation, with its current protection
      // as the initial one.
      b.u64(r.state == MEM_FREE ? 0 : r.base);
      b.u32(r.state == MEM_FREE ? 0 : r.protect);
      b.u32(0);
      b.u64(r.size);
      b.u32(r.state);
      b.u32(r.state == MEM_COMMIT ? r.protect : 0);
      b.u32(r.type);
      b.u32(0);
    }
    if (auto r = add_stream(minidump_stream::MemoryInfoList, b.s); !r) return r;
  }

  if (dump_type & MiniDumpWithThreadInfo) {
    // sysconf answers -1 on failure; at least 1 keeps the divisions below from dividing by zero.
    const uint64_t ticks = static_cast<uint64_t>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    const uint64_t boot = boot_unix_seconds();
    constexpr uint64_t kFileTimeEpoch = 11644473600ull;  // 1601 to 1970, seconds
    Bytes b;
    b.u32(12);
    b.u32(64);
    b.u32(static_cast<uint32_t>(threads.size()));
    for (const ThreadSample& t : threads) {
      const auto f = stat_fields(pid, t.tid);
      // These are user and system time in clock ticks. A thread that has ended since it was
      // sampled has no fields, and its times become 0.
      const uint64_t utime = f.size() > 12 ? to_u64(f[11]) : 0, stime = f.size() > 12 ? to_u64(f[12]) : 0;
      const uint64_t start = f.size() > 19 ? to_u64(f[19]) : 0;
      // Stays 0 when the thread can no longer be asked; the mask has room for the first 64 CPUs
      // only.
      uint64_t affinity = 0;
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(static_cast<pid_t>(t.tid), sizeof set, &set) == 0)
        for (int i = 0; i < 64; ++i)
          if (CPU_ISSET(i, &set)) affinity |= uint64_t{1} << i;
      b.u32(t.tid);
      b.u32(0);    // dump flags
      b.u32(0);    // dump error
      b.u32(259);  // STILL_ACTIVE
      // FILETIME counts 100 ns units since 1601. Whole seconds and the remaining ticks are
      // converted apart to keep the fraction: 250 ticks at 100 a second give 2 seconds plus 50 *
      // 10,000,000 / 100 = 5,000,000 units.
      b.u64(boot ? (boot + start / ticks + kFileTimeEpoch) * 10'000'000 + (start % ticks) * 10'000'000 / ticks
                 : 0);
      b.u64(0);  // exit time
      b.u64(stime * 10'000'000 / ticks);
      b.u64(utime * 10'000'000 / ticks);
      b.u64(0);  // start address: not known on Linux
      b.u64(affinity);
    }
    if (auto r = add_stream(minidump_stream::ThreadInfoList, b.s); !r) return r;
  }

  if (dump_type & MiniDumpWithHandleData) {
    // The descriptors stand for handles: number, kind, and what they name.
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::pair<uint64_t, std::string>> handles;
    // If the directory cannot be opened, the stream is still written, with no entries.
    if (DIR* dir = ::opendir(fd_dir.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        uint64_t fd = 0;
        const std::string_view name(e->d_name);
        auto r = std::from_chars(name.data(), name.data() + name.size(), fd);
        // Skips "." and "..", which are not numbers.
        if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
        char target[4096];
        const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target);
        // readlink adds no terminator, so the length must come from n. A descriptor closed in the
        // meantime is kept with an empty name.
        handles.emplace_back(fd, n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
        if (handles.size() >= kMaxHandles) break;
      }
      ::closedir(dir);
    }
    // Directory order is not guaranteed; sorting lists the descriptors by number.
    std::sort(handles.begin(), handles.end());
    Bytes b;
    b.u32(16);
    b.u32(32);
    b.u32(static_cast<uint32_t>(handles.size()));
    b.u32(0);
    for (const auto& [fd, target] : handles) {
      // The kind is told from the link's text: "anon_inode:[eventpoll]" gives "[eventpoll]", and
      // whatever has no known prefix, an empty name included, counts as a file.
      std::string type = "File";
      if (target.starts_with("socket:"))
        type = "Socket";
      else if (target.starts_with("pipe:"))
        type = "Pipe";
      else if (target.starts_with("anon_inode:"))
        type = target.substr(11);
      auto type_at = w.append(minidump_string(type));
      if (!type_at) return std::unexpected(type_at.error());
      auto name_at = w.append(minidump_string(target));
      if (!name_at) return std::unexpected(name_at.error());
      b.u64(fd);
      b.u32(rva32(*type_at));
      b.u32(rva32(*name_at));
      b.u32(0);  // attributes
      b.u32(0);  // granted access
      b.u32(1);  // handle count
      b.u32(1);  // pointer count
    }
    if (auto r = add_stream(minidump_stream::HandleData, b.s); !r) return r;
  }

  if (dump_type & MiniDumpWithUnloadedModules) {
    // Linux keeps no list of unloaded libraries: an empty list.
    Bytes b;
    b.u32(12);
    b.u32(24);
    b.u32(0);
    if (auto r = add_stream(minidump_stream::UnloadedModuleList, b.s); !r) return r;
  }

  if (full) {
    Bytes b;
    b.u64(pieces.size());
    // The one offset for all ranges. Readers find each range by adding the sizes before it: with a
    // base of 32 and a first range of 0x1000 bytes, the second lies at 0x1020. The entries must
    // therefore keep the order in which the pieces were copied.
    b.u64(pieces.empty() ? w.end() : pieces.front().rva);
    for (const Piece& p : pieces) {
      b.u64(p.start);
      b.u64(p.size);
    }
    if (auto r = add_stream(minidump_stream::Memory64List, b.s); !r) return r;
  } else {
    Bytes b;
    // This list has 32-bit sizes and offsets, so pieces that do not fit are left out of it. The
    // count is taken from the filtered list to match the entries.
    std::vector<Piece> kept;
    for (const Piece& p : pieces)
      if (p.rva <= UINT32_MAX && p.size <= UINT32_MAX) kept.push_back(p);
    b.u32(static_cast<uint32_t>(kept.size()));
    for (const Piece& p : kept) {
      b.u64(p.start);
      b.u32(static_cast<uint32_t>(p.size));
      b.u32(static_cast<uint32_t>(p.rva));
    }
    if (auto r = add_stream(minidump_stream::MemoryList, b.s); !r) return r;
  }

  // The caller's data is copied as it is, and its types are not compared with those already in the
  // directory.
  for (const MinidumpUserStream& u : user_streams)
    if (auto r = add_stream(u.type, u.data); !r) return r;
  // The last chance to cancel; after this only the directory and header remain.
  if (w.cancelled()) return cancelled();

  Bytes dir;
  for (const Entry& e : directory) {
    dir.u32(e.type);
    dir.u32(e.where.size);
    dir.u32(e.where.rva);
  }
  auto dir_at = w.append(dir.s);
  if (!dir_at) return std::unexpected(dir_at.error());
  if (*dir_at > UINT32_MAX) return os_fail(EFBIG);
  Bytes header;
  header.u32(MINIDUMP_SIGNATURE);
  header.u32(MINIDUMP_VERSION);
  header.u32(static_cast<uint32_t>(directory.size()));
  header.u32(static_cast<uint32_t>(*dir_at));
  header.u32(0);  // checksum
  header.u32(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // The flags as they were acted on: the handle data flag is already cleared if the process handle
  // lacked the right for it.
  header.u64(dump_type);
  // Writing the header last means that a dump that was cancelled or failed earlier does not get a
  // signature from this function.
  if (auto r = file.write_at(0, header.s); !r) return r;
  return {};
}

}  // namespace platform
