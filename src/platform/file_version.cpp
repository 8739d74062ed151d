/*
 * Finds the version resource of a Windows executable by walking the PE headers, the section table
 * and the three levels of the resource tree by hand. The size lookup and the data lookup each open
 * the path anew and repeat the whole walk, so their answers come from separate readings of the
 * file. The block they lead to is then parsed in memory alone, without going back to the file.
 */
#include "platform/file_version.h"

#include <fstream>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kRtVersion = 16;
constexpr size_t kMaxSections = 96;

// Reads little-endian numbers at offsets of an open file; any short read
// makes the whole lookup fail.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    // A file that does not open keeps size_ at 0, and locate_version turns back at ok().
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<uint64_t>(in_.tellg());
    }
  }
  bool ok() const { return static_cast<bool>(in_); }
  uint64_t size() const { return size_; }
  bool bytes(uint64_t at, void* out, size_t n) {
    // Compared by subtraction, since at + n could wrap. With size_ 100, at 98 and n 4, the test 4
    // > 2 refuses the read.
    if (at > size_ || n > size_ - at) return false;
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  std::optional<uint32_t> u32(uint64_t at) {
    uint8_t b[4];
    if (!bytes(at, b, 4)) return std::nullopt;
    // The top byte is widened to unsigned first; as an int, a value of 0x80 or more would be
    // shifted into the sign bit.
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  std::optional<uint16_t> u16(uint64_t at) {
    uint8_t b[2];
    if (!bytes(at, b, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

struct Section {
  uint32_t va = 0, virtual_size = 0, raw_size = 0, raw_offset = 0;
};

struct Located {
  uint64_t offset = 0;
  uint32_t size = 0;
};

// The file offset and size of the version resource's data.
std::optional<Located> locate_version(Reader& r) {
  if (!r.ok()) return std::nullopt;
  auto mz = r.u16(0);
  if (!mz || *mz != 0x5A4D) return std::nullopt;
  auto lfanew = r.u32(0x3C);
  if (!lfanew) return std::nullopt;
  auto sig = r.u32(*lfanew);
  if (!sig || *sig != 0x00004550) return std::nullopt;
  // Widened to 64 bits so that a header offset near 4 GiB cannot wrap. With lfanew 0x80, the COFF
  // header is at 0x84 and the optional header at 0x98.
  const uint64_t coff = static_cast<uint64_t>(*lfanew) + 4;
  auto nsections = r.u16(coff + 2);
  auto opt_size = r.u16(coff + 16);
  if (!nsections || !opt_size || *nsections > kMaxSections) return std::nullopt;
  const uint64_t opt = coff + 20;
  auto magic = r.u16(opt);
  if (!magic) return std::nullopt;
  uint64_t dirs = 0, count_at = 0;
  // The magic tells PE32 from PE32+, whose wider fields push the directories back: for an optional
  // header at 0x98 they start at 0xF8 or at 0x108.
  if (*magic == 0x10B) {
    count_at = opt + 92;
    dirs = opt + 96;
  } else if (*magic == 0x20B) {
    count_at = opt + 108;
    dirs = opt + 112;
  } else {
    return std::nullopt;
  }
  auto ndirs = r.u32(count_at);
  // Resources are directory 2, so three must be declared and their 24 bytes must lie inside the
  // optional header.
  if (!ndirs || *ndirs < 3 || dirs + 3 * 8 > opt + *opt_size) return std::nullopt;
  auto rsrc_rva = r.u32(dirs + 2 * 8);
  if (!rsrc_rva || *rsrc_rva == 0) return std::nullopt;

  std::vector<Section> sections;
  for (uint32_t i = 0; i < *nsections; ++i) {
    // Section headers of 40 bytes follow the optional header, whose length is taken from the file.
    const uint64_t at = opt + *opt_size + 40ull * i;
    Section s;
    auto vs = r.u32(at + 8), va = r.u32(at + 12), rs = r.u32(at + 16), ro = r.u32(at + 20);
    if (!vs || !va || !rs || !ro) return std::nullopt;
    s.virtual_size = *vs;
    s.va = *va;
    s.raw_size = *rs;
    s.raw_offset = *ro;
    sections.push_back(s);
  }
  // An RVA inside a section's raw data, with `n` bytes there.
  auto to_offset = [&](uint32_t rva, uint32_t n) -> std::optional<uint64_t> {
    for (const Section& s : sections) {
      // Only bytes stored in the file count, hence raw_size. With va 0x5000, raw_size 0x400 and
      // raw_offset 0x3000, RVA 0x5010 gives offset 0x3010. Each subtraction is guarded by the test
      // before it, so none wraps.
      if (rva >= s.va && rva - s.va < s.raw_size && n <= s.raw_size - (rva - s.va))
        return static_cast<uint64_t>(s.raw_offset) + (rva - s.va);
    }
    return std::nullopt;
  };
  auto root = to_offset(*rsrc_rva, 16);
  if (!root) return std::nullopt;
  // One directory level: the entry with `id`, or the first entry when id is 0.
  auto entry_of = [&](uint64_t dir, std::optional<uint32_t> id) -> std::optional<uint32_t> {
    auto named = r.u16(dir + 12), ids = r.u16(dir + 14);
    if (!named || !ids) return std::nullopt;
    const uint32_t total = static_cast<uint32_t>(*named) + *ids;
    for (uint32_t i = 0; i < total && i < 4096; ++i) {
      auto name = r.u32(dir + 16 + 8ull * i), target = r.u32(dir + 16 + 8ull * i + 4);
      if (!name || !target) return std::nullopt;
      // Without an id the first entry is taken, whatever its name; with one, entries named by a
      // string (high bit set) do not match.
      if (!id || (!(*name & 0x80000000u) && *name == *id)) return *target;
    }
    return std::nullopt;
  };
  auto subdir = [&](uint32_t target) -> std::optional<uint64_t> {
    // The high bit marks a subdirectory; the other 31 bits are its offset from the resource root.
    if (!(target & 0x80000000u)) return std::nullopt;
    const uint32_t rel = target & 0x7FFFFFFFu;
    if (rel > UINT32_MAX - *rsrc_rva) return std::nullopt;
    return to_offset(*rsrc_rva + rel, 16);
  };
  auto type_entry = entry_of(*root, kRtVersion);
  if (!type_entry) return std::nullopt;
  auto name_dir = subdir(*type_entry);
  if (!name_dir) return std::nullopt;
  auto name_entry = entry_of(*name_dir, std::nullopt);
  if (!name_entry) return std::nullopt;
  auto lang_dir = subdir(*name_entry);
  if (!lang_dir) return std::nullopt;
  auto lang_entry = entry_of(*lang_dir, std::nullopt);
  if (!lang_entry || (*lang_entry & 0x80000000u)) return std::nullopt;
  if (*lang_entry > UINT32_MAX - *rsrc_rva) return std::nullopt;
  // The leaf's offset counts from the resource root, while the data address stored there is
  // already an RVA, so only the former has rsrc_rva added.
  auto data_entry = to_offset(*rsrc_rva + *lang_entry, 16);
  if (!data_entry) return std::nullopt;
  auto data_rva = r.u32(*data_entry), data_size = r.u32(*data_entry + 4);
  if (!data_rva || !data_size || *data_size == 0) return std::nullopt;
  auto data = to_offset(*data_rva, *data_size);
  if (!data) return std::nullopt;
  return Located{*data, *data_size};
}

}  // namespace

uint32_t file_version_info_size(const std::filesystem::path& path) {
  Reader r(path);
  auto found = locate_version(r);
  return found ? found->size : 0;
}

std::optional<std::string> file_version_info(const std::filesystem::path& path, uint32_t size) {
  Reader r(path);
  auto found = locate_version(r);
  if (!found) return std::nullopt;
  std::string block(size, '\0');
  // The file may have changed since the caller asked for the size: a shorter resource leaves zeros
  // at the end, a longer one is cut.
  const uint32_t n = std::min(size, found->size);
  if (!r.bytes(found->offset, block.data(), n)) return std::nullopt;
  return block;
}

std::optional<std::span<const uint8_t>> version_root_value(std::string_view block) {
  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 4, value.
  static constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
  constexpr size_t kValueAt = 40;  // 6 + 32 bytes of key, aligned to 4
  if (block.size() < kValueAt) return std::nullopt;
  auto u16_at = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(block[at]) |
                                 (static_cast<uint8_t>(block[at + 1]) << 8));
  };
  const size_t length = std::min<size_t>(u16_at(0), block.size());
  const size_t value_length = u16_at(2);
  for (size_t i = 0; i <= kKey.size(); ++i) {
    const char16_t want = i < kKey.size() ? kKey[i] : u'\0';
    // The terminator is compared too; it sits at bytes 36 and 37, inside the 40 checked above.
    if (u16_at(6 + 2 * i) != want) return std::nullopt;
  }
  // The value must fit the declared length, itself clipped to the block: 52 value bytes need a
  // length of at least 92.
  if (length < kValueAt || value_length > length - kValueAt) return std::nullopt;
  // The span points into `block`, so the caller must keep that memory alive while using it.
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()) + kValueAt, value_length);
}

}  // namespace platform
