/*
 * Checks a zip archive entry by entry, then streams its one map entry to a file and returns the
 * map's name and hash. The first pass looks only at what each entry declares: it refuses bad names
 * and links, adds up the sizes and remembers the index of the single .bsp entry. That entry is
 * opened a second time for decoding only after the totals have passed, so a refused archive writes
 * nothing to `extracted`.
 */
#include "workshop/map_zip.h"

#include <cstdint>
#include <string_view>

#include "util/zip.h"
#include "workshop/workshop.h"

namespace workshop {

namespace {

constexpr const char* kDamaged = "The map archive is damaged";
constexpr const char* kUnsafe = "The map archive has unsafe paths";

// Stops at UINT64_MAX instead of wrapping, so huge declared sizes cannot add up to a small total
// that passes the limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Only ASCII characters decide (slash, backslash, colon, dots, ".bsp" and the
// map-name characters), and they read alike in UTF-8 and code page 437.
bool is_unsafe_name(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.starts_with('/') || name.find(':') != std::string::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    // "a/../b" yields the part ".." and is unsafe, while "a..b" is a single part and passes.
    std::string_view part =
        std::string_view(name).substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool ends_with_bsp(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".bsp";
}

util::Error damaged(const util::Error& e) {
  return util::Error(util::ErrorCode::invalid, kDamaged, e.log_text());
}

}  // namespace

util::Result<ExtractedMap> extract_zip_map(const std::filesystem::path& archive,
                                           const std::filesystem::path& extracted, uint64_t max_bytes) {
  auto zip = util::ZipArchive::open_file(archive);
  if (!zip) return util::fail(damaged(zip.error()));
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
  std::optional<uint64_t> map_entry;
  const uint64_t count = zip->entry_count();
  for (uint64_t i = 0; i < count; ++i) {
    auto opened = zip->open(i);
    if (!opened) return util::fail(damaged(opened.error()));
    const util::ZipEntry entry = opened->info();
    // The mask keeps the file type bits of the Unix mode, and 0120000 is a symbolic link. This
    // runs before directories are skipped, so their names are checked too.
    if (is_unsafe_name(entry.name) || (entry.unix_mode && (*entry.unix_mode & 0170000) == 0120000))
      return util::fail(util::ErrorCode::refused, kUnsafe);
    if (entry.name.ends_with('/') || entry.name.ends_with('\\')) continue;
    uncompressed = saturating_add(uncompressed, entry.size);
    compressed = saturating_add(compressed, entry.compressed_size);
    if (ends_with_bsp(entry.name)) {
      if (map_entry) return util::fail(util::ErrorCode::refused, "The archive contains multiple maps");
      map_entry = i;
    }
  }
  // If the product would overflow, the true product is above any 64-bit total, so the ratio cannot
  // be exceeded and its test is skipped.
  const bool ratio_fits = compressed <= UINT64_MAX / MAX_ZIP_EXPANSION;
  if (uncompressed > max_bytes || (ratio_fits && compressed * MAX_ZIP_EXPANSION < uncompressed))
    return util::fail(util::ErrorCode::too_large, "The map archive exceeds the size limit");
  if (!map_entry) return util::fail(util::ErrorCode::not_found, "The archive contains no CS:GO map");

  auto file = zip->open(*map_entry);
  if (!file) return util::fail(damaged(file.error()));
  std::optional<std::string> name = map_name_from_path(file->info().name);
  MapHash hash = MAVREN_TRY(copy_decoded_map_hashed(
      [&](char* out, size_t n) { return file->read_some(std::span<char>(out, n)); }, extracted, max_bytes));
  return ExtractedMap{std::move(name), std::move(hash)};
}

}  // namespace workshop
