// Thread entries of the metadata, the thread report lines and the scan of
// stack words for return addresses (words right behind a CALL in a module).
#include <fmt/format.h>

#include "freeze/collection.h"
#include "util/base64.h"

namespace freeze::collection {

namespace {

constexpr size_t kMainCandidates = 40;
constexpr size_t kOtherCandidates = 6;
constexpr size_t kLineJoinLimit = 1601;
constexpr size_t kSummaryTotal = 32768;

// The end address is exclusive, so a word equal to m.end belongs to the next module or to none.
// With overlapping modules the first in the list wins.
const CapturedModule* module_of(const std::vector<CapturedModule>& modules, uint32_t address) {
  for (const CapturedModule& m : modules)
    if (m.base <= address && address < m.end) return &m;
  return nullptr;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The length of a CALL (FF /2) whose ModRM is `modrm` and SIB `sib`.
size_t call_length(uint8_t modrm, uint8_t sib, bool& has_sib) {
  const uint8_t mod = modrm >> 6, rm = modrm & 7;
  // An rm of 4 announces a SIB byte, except in the register form, mod 3.
  has_sib = rm == 4 && mod != 3;
  size_t length = 2 + (has_sib ? 1 : 0);
  // Adds the displacement: one byte for mod 1, four for mod 2 and for the mod 0 forms without a
  // base register. FF 54 24 xx has ModRM 54 and SIB 24, so it is 2 + 1 + 1 = 4 bytes; FF 15 with a
  // 32-bit address is 6.
  if (mod == 1)
    length += 1;
  else if (mod == 2)
    length += 4;
  else if (mod == 0 && (rm == 5 || (has_sib && (sib & 7) == 5)))
    length += 4;
  return length;
}

}  // namespace

// With a base of 0x10000000, address 0x10001234 becomes the module name followed by +0x1234. An
// address outside the modules is printed as plain hex.
std::string describe_code_address(const std::vector<CapturedModule>& modules, uint32_t address) {
  if (const CapturedModule* m = module_of(modules, address))
    return fmt::format("{}+0x{:x}", m->name, address - m->base);
  return fmt::format("0x{:x}", address);
}

// Checks whether the bytes before the word could be a CALL ending exactly there. Data can look the
// same by chance, so a match makes a candidate, not a proven return address.
bool follows_call_instruction(const MemoryReader& read, uint32_t word) {
  // Below 7, word - 7 would wrap around to the top of the address space.
  if (word <= 6) return false;
  uint8_t bytes[7] = {};
  if (read(word - 7, std::span<uint8_t>(bytes, 7)) < 7) return false;
  // byte(k) is the byte at word - k.
  auto byte = [&](int k) { return bytes[7 - k]; };
  // E8 with its 32-bit displacement is five bytes long, so the opcode sits at word - 5.
  if (byte(5) == 0xE8) return true;
  // These are the possible lengths of the FF /2 forms. Five is missing because no mix of SIB and
  // displacement adds up to it.
  for (int k : {2, 3, 4, 6, 7}) {
    if (byte(k) != 0xFF) continue;
    const uint8_t modrm = byte(k - 1);
    if (((modrm >> 3) & 7) != 2) continue;
    bool has_sib = false;
    // With k = 2 there is no byte between the ModRM and the word, and byte(0) would read past the
    // end of the array.
    const uint8_t sib = k >= 3 ? byte(k - 2) : 0;
    const size_t length = call_length(modrm, sib, has_sib);
    if (k == 2 && has_sib) continue;
    // The decoded length must reach exactly to the word; an FF farther back that starts a shorter
    // or longer instruction does not count.
    if (length == static_cast<size_t>(k)) return true;
  }
  return false;
}

// Keeps the order of the words, which capture_thread samples from esp upward, so the likely
// innermost callers come first. Repeated addresses are kept.
std::vector<std::string> scan_return_addresses(const MemoryReader& read,
                                               const std::vector<CapturedModule>& modules,
                                               const std::vector<uint32_t>& words, size_t limit) {
  std::vector<std::string> out;
  for (uint32_t w : words) {
    if (out.size() >= limit) break;
    // The module test needs no memory read, so it goes first and spares a read for most plain data
    // words.
    if (!module_of(modules, w)) continue;
    if (follows_call_instruction(read, w)) out.push_back(describe_code_address(modules, w));
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080..U+009F are two bytes in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// Every capture gives one metadata entry, in the order given. The main thread also gets a report
// line of its own, while the others are packed together in pending and written out as it fills.
ThreadSummary summarize_threads(const std::vector<ThreadCapture>& captures,
                                const std::vector<CapturedModule>& modules, const MemoryReader& read,
                                uint32_t main_thread_id, uint64_t hung_seconds) {
  ThreadSummary out;
  std::string pending;
  size_t total = 0;
  for (const ThreadCapture& capture : captures) {
    const bool is_main = capture.thread_id == main_thread_id;
    if (capture.context) {
      const platform::Wow64Context& c = *capture.context;
      using namespace platform::wow64;
      const std::string instruction = describe_code_address(modules, field(c, EIP));
      const auto candidates = scan_return_addresses(read, modules, capture.stack_words,
                                                    is_main ? kMainCandidates : kOtherCandidates);
      SortedJson entry = SortedJson::object();
      entry["contextBase64"] =
          util::base64_encode(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
      entry["contextFormat"] = "WOW64_CONTEXT";
      entry["id"] = capture.thread_id;
      entry["instruction"] = instruction;
      entry["main"] = is_main;
      SortedJson ranges = SortedJson::array();
      for (const MemoryRange& r : capture.memory_ranges)
        ranges.push_back(SortedJson::array({r.address, r.size}));
      entry["memoryRanges"] = std::move(ranges);
      entry["registers"] =
          SortedJson{{"eax", field(c, EAX)},       {"ebp", field(c, EBP)}, {"ebx", field(c, EBX)},
                     {"ecx", field(c, ECX)},       {"edi", field(c, EDI)}, {"edx", field(c, EDX)},
                     {"eflags", field(c, EFLAGS)}, {"eip", field(c, EIP)}, {"esi", field(c, ESI)},
                     {"esp", field(c, ESP)}};
      // Each sampled word stands for 4 bytes, so 584 words are reported as 2336.
      entry["stackBytesSampled"] = static_cast<uint64_t>(capture.stack_words.size()) * 4;
      entry["stackScanCandidates"] = candidates;
      out.entries.push_back(std::move(entry));
      if (is_main) {
        out.lines.push_back(fmt::format("game froze for {} s: main thread {} at {} stack scan: {}",
                                        hung_seconds, capture.thread_id, instruction,
                                        join(candidates, " < ")));
      } else if (total < kSummaryTotal) {
        // The total is tested before this summary is added, so the last one may pass the limit.
        // Threads after that still get their metadata entry but no text.
        const std::string summary =
            fmt::format("{} at {} < {}", capture.thread_id, instruction, join(candidates, " < "));
        // With 1500 characters pending, a summary of 100 is still joined and one of 101 starts a
        // new line. The separator and the line's prefix are not counted, and a summary too long by
        // itself gets its own line.
        if (!pending.empty() && pending.size() + summary.size() >= kLineJoinLimit) {
          out.lines.push_back("game threads: " + pending);
          pending.clear();
        }
        if (!pending.empty()) pending += " | ";
        pending += summary;
        total += summary.size();
      }
    } else {
      // Without a context there are no registers to report, so the entry holds only the id and the
      // error. Only the main thread's failure also gets a report line.
      SortedJson entry = SortedJson::object();
      entry["error"] = capture.error ? SortedJson(*capture.error) : SortedJson(nullptr);
      entry["id"] = capture.thread_id;
      out.entries.push_back(std::move(entry));
      if (is_main)
        out.lines.push_back(fmt::format(
            "game froze for {} s: main thread {} context unavailable: {}", hung_seconds, capture.thread_id,
            capture.error ? "Some(" + debug_quoted(*capture.error) + ")" : "None"));
    }
    // Ranges of all threads are simply put one after another; overlapping ones are not merged.
    out.memory_ranges.insert(out.memory_ranges.end(), capture.memory_ranges.begin(),
                             capture.memory_ranges.end());
  }
  // Writes out the last group, which never reached the join limit.
  if (!pending.empty()) out.lines.push_back("game threads: " + pending);
  return out;
}

}  // namespace freeze::collection
