// Thread, module and wait-chain sampling of the frozen game.
#include <fmt/format.h>

#include "freeze/collection.h"
#include "platform/file_version.h"
#include "util/utf16.h"

namespace freeze::collection {

namespace {

constexpr uint32_t kContextFlags = 0x1003F;
// Sample sizes in bytes above the stack pointer: 256 KiB for the main thread, 16 KiB for each
// other thread.
constexpr uint64_t kMainStack = 0x40000;
constexpr uint64_t kOtherStack = 0x4000;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kStackRangeCap = 0x100000;
constexpr uint64_t kTebRangeCap = 0x2000;
constexpr uint32_t kMaxVersionResource = 0x100000;

// The range from `address` to the end of its region, when the region is
// committed and accessible, shortened to `cap`.
std::optional<MemoryRange> qualifying_range(const std::vector<platform::MemoryRegion>& map, uint64_t address,
                                            uint64_t cap) {
  auto region = platform::query_region(map, address);
  if (!region || region->state != platform::MEM_COMMIT || (region->protect & 0x101) != 0) return std::nullopt;
  const uint64_t end = region->base + region->size;
  // The first test catches a region whose end wraps past 64 bits, the second an address with no
  // bytes left behind it.
  if (end < region->base || end <= address) return std::nullopt;
  // For a region at 0x10000 of size 0x2000 and address 0x11000, 0x1000 bytes remain. The caps used
  // here fit in 32 bits, so the cast loses nothing.
  return MemoryRange{address, static_cast<uint32_t>(std::min(end - address, cap))};
}

}  // namespace

// Gives one record per id in the same order, failed threads included. Threads are stopped one
// after another, so the records do not show a single common moment.
std::vector<ThreadCapture> capture_threads(std::vector<uint32_t> thread_ids,
                                           const platform::ProcessHandle& process, uint32_t main_thread_id) {
  std::vector<ThreadCapture> out;
  out.reserve(thread_ids.size());
  for (uint32_t id : thread_ids) out.push_back(capture_thread(process, id, id == main_thread_id));
  return out;
}

// The record ends up with either an error or a context, never both; summarize_threads relies on
// the context to choose the form of its entry.
ThreadCapture capture_thread(const platform::ProcessHandle& process, uint32_t thread_id, bool is_main) {
  ThreadCapture record;
  record.thread_id = thread_id;
  auto thread = platform::ThreadHandle::open(process.pid(), thread_id);
  if (!thread) {
    record.error = "OpenThread: " + thread.error().message;
    return record;
  }
  if (auto suspended = thread->suspend(); !suspended) {
    record.error = "SuspendThread: " + suspended.error().message;
    return record;
  }
  // Only the registers are read while the thread is stopped, which keeps the suspension short. The
  // stack is read after it runs again, so its words can be newer than the registers.
  auto context = thread->wow64_context(kContextFlags);
  // Resumed before anything else is read, on every path.
  thread->resume();
  if (!context) {
    record.error = "Wow64GetThreadContext: " + context.error().message;
    return record;
  }
  record.context = *context;
  const uint32_t esp = platform::wow64::field(*context, platform::wow64::ESP);
  const uint32_t eip = platform::wow64::field(*context, platform::wow64::EIP);

  // Stack sample: whole pieces, page by page, up to the limit.
  const uint64_t start = esp & ~uint32_t{3};
  // The start is esp rounded down to a multiple of 4, and the limit is held at the top of the
  // 32-bit address space.
  const uint64_t limit = std::min<uint64_t>(start + (is_main ? kMainStack : kOtherStack), 0xFFFFFFFF);
  std::vector<uint8_t> piece;
  uint64_t at = start;
  while (true) {
    // The first piece runs only to the next page boundary: from 0x19F6E0 to 0x1A0000 is 0x920
    // bytes, or 584 words. Later pieces are full pages.
    const uint64_t piece_end = (at / kPage + 1) * kPage;
    piece.assign(piece_end - at, 0);
    // A piece that cannot be read in full is dropped and ends the sample, while the words from
    // earlier pieces are kept.
    if (process.read_memory(at, piece) != piece.size()) break;
    // Words are put together in little-endian order. Start and page ends are multiples of 4, so no
    // bytes are left over.
    for (size_t i = 0; i + 4 <= piece.size(); i += 4)
      record.stack_words.push_back(piece[i] | (piece[i + 1] << 8) | (piece[i + 2] << 16) |
                                   (static_cast<uint32_t>(piece[i + 3]) << 24));
    // Tested after the piece is stored, so the sample may pass the limit by less than a page. From
    // 0x19F6E0 with a limit of 0x1A36E0 it ends at 0x1A4000.
    if (piece_end >= limit) break;
    at = piece_end;
  }

  const std::vector<platform::MemoryRegion> map = process.memory_map();
  // Up to three ranges are noted: the stack from esp upward, the code page holding eip, and the
  // block at the base of FS, which in 32-bit Windows is the TEB. One that does not qualify is left
  // out without an error.
  if (auto r = qualifying_range(map, esp, kStackRangeCap)) record.memory_ranges.push_back(*r);
  if (auto r = qualifying_range(map, eip & ~uint32_t{0xFFF}, kPage)) record.memory_ranges.push_back(*r);
  if (auto teb = thread->wow64_selector_base(platform::wow64::field(*context, platform::wow64::SEG_FS)))
    if (auto r = qualifying_range(map, *teb, kTebRangeCap)) record.memory_ranges.push_back(*r);
  return record;
}

std::optional<std::string> read_module_version(const std::filesystem::path& path) {
  const uint32_t size = platform::file_version_info_size(path);
  // The size comes from the file itself, so it is bounded at 1 MiB before a block of that size is
  // requested.
  if (size == 0 || size > kMaxVersionResource) return std::nullopt;
  auto block = platform::file_version_info(path, size);
  if (!block) return std::nullopt;
  auto root = platform::version_root_value(*block);
  if (!root || root->size() < 24) return std::nullopt;
  auto u32 = [&](size_t at) {
    const auto& b = *root;
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  };
  // This is the signature of VS_FIXEDFILEINFO; without it the version words that follow mean
  // nothing.
  if (u32(0) != 0xFEEF04BD) return std::nullopt;
  // Each word holds two parts of the version, high half first: 0x00010002 and 0x00030004 give
  // 1.2.3.4.
  const uint32_t ms = u32(8), ls = u32(12);
  return fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
}

// Appends to an array that is already there; anything else in out is replaced by a new array.
void modules_to_json(const std::vector<CapturedModule>& modules, SortedJson& out) {
  if (!out.is_array()) out = SortedJson::array();
  for (const CapturedModule& m : modules) {
    SortedJson entry = SortedJson::object();
    entry["base"] = m.base;
    entry["name"] = m.name;
    entry["path"] = m.path;
    entry["size"] = static_cast<uint32_t>(m.end - m.base);
    // Read from the module's file on disk, not from the game's memory. The version is null when it
    // cannot be read.
    auto version = read_module_version(m.path);
    entry["version"] = version ? SortedJson(*version) : SortedJson(nullptr);
    out.push_back(std::move(entry));
  }
}

void wait_chain_to_json(std::span<const platform::WaitChainNode> nodes, uint32_t count, SortedJson& out) {
  if (!out.is_array()) out = SortedJson::array();
  // The count may be larger than the nodes supplied, so the smaller number wins: a count of 20
  // with 16 nodes writes 16 entries.
  const size_t n = std::min<size_t>(count, nodes.size());
  for (size_t i = 0; i < n; ++i) {
    const platform::WaitChainNode& node = nodes[i];
    SortedJson entry = SortedJson::object();
    entry["status"] = node.object_status;
    entry["type"] = node.object_type;
    // Only type 8 entries get the thread fields; all others get an object name.
    if (node.object_type == 8) {
      entry["contextSwitches"] = node.context_switches;
      entry["processId"] = node.process_id;
      entry["threadId"] = node.thread_id;
      entry["waitTimeRaw"] = node.wait_time;
    } else {
      // The name is a buffer that may end early, so it is cut at the first NUL; without one the
      // whole buffer is used.
      std::u16string_view name(node.object_name.data(), node.object_name.size());
      if (const size_t zero = name.find(u'\0'); zero != std::u16string_view::npos)
        name = name.substr(0, zero);
      entry["object"] = util::utf16_to_utf8(name);
    }
    out.push_back(std::move(entry));
  }
}

}  // namespace freeze::collection
