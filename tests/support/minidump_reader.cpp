/*
 * Parses a minidump held whole in memory and turns its streams into plain structs. read_minidump
 * checks the header, walks the stream directory and handles each entry by its type number, filling
 * one Minidump. Its reads go through Bytes, which checks bounds and throws a Fault at the first
 * one that fails; that ends the parse, and the fault's text is returned in place of the dump.
 * Minidump::read then finds memory by its address in the dumped process.
 */
#include "support/minidump_reader.h"

#include <fstream>
#include <sstream>

#include "util/utf16.h"

namespace testsupport {

namespace {

struct Fault {
  std::string text;
};

// The file's bytes with little-endian getters. Offsets are 64 bits wide, so a sum such as rva +
// 4ull runs past the end and is caught, where a 32-bit sum could wrap to a small offset.
class Bytes {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  size_t size() const { return data_.size(); }
  void need(uint64_t at, uint64_t n, const std::string& what) const {
    // Comparing with what remains avoids the sum at + n, which could wrap. With 100 bytes, at 96
    // and n 8, the 8 exceeds the 4 that remain and this throws.
    if (at > data_.size() || n > data_.size() - at) throw Fault{what + " out of bounds"};
  }
  uint8_t u8(uint64_t at) const {
    need(at, 1, "field");
    return static_cast<uint8_t>(data_[at]);
  }
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); }
  uint32_t u32(uint64_t at) const { return u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16); }
  uint64_t u64(uint64_t at) const { return u32(at) | (static_cast<uint64_t>(u32(at + 4)) << 32); }
  std::string slice(uint64_t at, uint64_t n, const std::string& what) const {
    need(at, n, what);
    return data_.substr(at, n);
  }
  // A stream that is a 32-bit count and that many records of `size` bytes:
  // calls `each` with every record's offset, once all of them are in bounds.
  template <class Each>
  void records(uint64_t rva, uint64_t size, const std::string& what, Each each) const {
    const uint32_t n = u32(rva);
    // size is 64 bits wide, so the product with a 32-bit count does not wrap for the small record
    // sizes passed here.
    need(rva + 4ull, size * n, what);
    for (uint32_t i = 0; i < n; ++i) each(rva + 4ull + size * i);
  }
  // The length counts bytes of UTF-16 without the terminator. A length of 6 makes the slice 8
  // bytes, so the terminator must be in bounds too, while the loop takes only the three units
  // before it.
  std::string string_at(uint32_t rva, const std::string& what) const {
    const uint32_t length = u32(rva);
    if (length % 2) throw Fault{what + " has an odd length"};
    const std::string raw = slice(rva + 4ull, length + 2ull, what);
    std::u16string text;
    for (size_t i = 0; i + 1 < length; i += 2)
      text.push_back(
          static_cast<char16_t>(static_cast<uint8_t>(raw[i]) | (static_cast<uint8_t>(raw[i + 1]) << 8)));
    return util::utf16_to_utf8(text);
  }

 private:
  std::string data_;
};

}  // namespace

// The span must lie within one range: one that runs from a range into its neighbour gives nullopt
// even when both are in the dump. Where ranges overlap, the first in list order that holds the
// span wins.
std::optional<std::string> Minidump::read(uint64_t address, size_t n) const {
  for (const DumpMemory& m : memory) {
    if (address >= m.start && address - m.start <= m.bytes.size() &&
        n <= m.bytes.size() - (address - m.start))
      return m.bytes.substr(address - m.start, n);
  }
  return std::nullopt;
}

MinidumpParse read_minidump(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {std::nullopt, "cannot open"};
  std::stringstream all;
  // An empty file leaves the string empty, and the signature read below then reports it as a field
  // out of bounds.
  all << in.rdbuf();
  const Bytes b(all.str());
  Minidump d;
  try {
    if (b.u32(0) != 0x504D444D) throw Fault{"no MDMP signature"};
    // Only the low 16 bits hold the format version; the high half is specific to the writer and is
    // ignored.
    if ((b.u32(4) & 0xFFFF) != 0xA793) throw Fault{"unknown version"};
    const uint32_t count = b.u32(8), dir = b.u32(12);
    // The header field is 64 bits wide, but only its low half is kept.
    d.flags = static_cast<uint32_t>(b.u64(24));
    b.need(dir, 12ull * count, "stream directory");
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t type = b.u32(dir + 12ull * i), size = b.u32(dir + 12ull * i + 4),
                     rva = b.u32(dir + 12ull * i + 8);
      const std::string what = "stream " + std::to_string(type);
      // This runs before the switch, so a stream whose contents are not parsed, such as type 14,
      // still has its extent checked.
      b.need(rva, size, what);
      d.stream_types.push_back(type);
      switch (type) {
        case 3:
          b.records(rva, 48, what, [&](uint64_t at) {
            DumpThread th;
            th.id = b.u32(at);
            th.teb = b.u64(at + 16);
            th.stack_start = b.u64(at + 24);
            // Stack and context are each described by a size followed by an RVA, hence the later
            // offset is passed first.
            th.stack = b.slice(b.u32(at + 36), b.u32(at + 32), "thread stack");
            th.context = b.slice(b.u32(at + 44), b.u32(at + 40), "thread context");
            d.threads.push_back(std::move(th));
          });
          break;
        case 4:
          b.records(rva, 108, what, [&](uint64_t at) {
            DumpModule mod;
            mod.base = b.u64(at);
            mod.size = b.u32(at + 8);
            mod.name = b.string_at(b.u32(at + 20), "module name");
            mod.fixed_file_info = b.slice(at + 24, 52, "module version");
            // The results of these two slices are dropped; they are called for their bounds
            // checks. A record of size 0 passes as long as its RVA is not beyond the end of the
            // file.
            b.slice(b.u32(at + 80), b.u32(at + 76), "module CodeView record");
            b.slice(b.u32(at + 88), b.u32(at + 84), "module misc record");
            d.modules.push_back(std::move(mod));
          });
          break;
        case 5:
          b.records(rva, 16, what, [&](uint64_t at) {
            d.memory.push_back(DumpMemory{b.u64(at), b.slice(b.u32(at + 12), b.u32(at + 8), "memory range")});
          });
          break;
        case 7:
          b.need(rva, 56, what);
          d.processor_architecture = b.u16(rva);
          d.platform_id = b.u32(rva + 20);
          (void)b.string_at(b.u32(rva + 24), "CSD version");
          break;
        case 9: {
          d.memory64 = true;
          const uint64_t n = b.u64(rva);
          // The ranges carry no RVA of their own: their bytes follow one another from this offset.
          // With a base of 1000 and sizes 4096 and 8192, the first starts at 1000 and the second
          // at 5096.
          uint64_t data = b.u64(rva + 8);
          b.need(rva + 16ull, 16ull * n, what);
          for (uint64_t m = 0; m < n; ++m) {
            const uint64_t at = rva + 16 + 16 * m;
            const uint64_t start = b.u64(at), size = b.u64(at + 8);
            d.memory.push_back(DumpMemory{start, b.slice(data, size, "memory64 range")});
            data += size;
          }
          break;
        }
        case 12: {
          // The stream states its own header and entry sizes. Stepping by those, not by fixed
          // numbers, still finds the entries when the writer uses longer ones.
          const uint32_t header = b.u32(rva), entry = b.u32(rva + 4), n = b.u32(rva + 8);
          b.need(rva + header, static_cast<uint64_t>(entry) * n, what);
          for (uint32_t h = 0; h < n; ++h) {
            const uint64_t at = rva + header + static_cast<uint64_t>(entry) * h;
            // An RVA of 0 means that the handle has no such name, so it must not be followed.
            if (b.u32(at + 8)) (void)b.string_at(b.u32(at + 8), "handle type name");
            if (b.u32(at + 12)) (void)b.string_at(b.u32(at + 12), "handle object name");
          }
          d.handles = n;
          break;
        }
        case 15:
          // Bit 0 of the flags says whether the process id field is valid; without it the optional
          // stays empty.
          if (b.u32(rva + 4) & 1) d.misc_process_id = b.u32(rva + 8);
          break;
        case 16: {
          const uint32_t header = b.u32(rva), entry = b.u32(rva + 4);
          const uint64_t n = b.u64(rva + 8);
          b.need(rva + header, entry * n, what);
          d.memory_info_entries = n;
          break;
        }
        case 17: {
          const uint32_t header = b.u32(rva), entry = b.u32(rva + 4), n = b.u32(rva + 8);
          b.need(rva + header, static_cast<uint64_t>(entry) * n, what);
          for (uint32_t t = 0; t < n; ++t)
            d.thread_info_ids.push_back(b.u32(rva + header + static_cast<uint64_t>(entry) * t));
          break;
        }
        case 14:
          break;
        default:
          // If a type number appears twice, the later stream replaces the earlier one here, while
          // stream_types lists both.
          d.user_streams[type] = b.slice(rva, size, what);
      }
    }
  } catch (const Fault& f) {
    // What was parsed before the fault is dropped, so the caller gets a complete dump or a text,
    // not a partial result.
    return {std::nullopt, f.text};
  }
  return {std::move(d), {}};
}

}  // namespace testsupport
