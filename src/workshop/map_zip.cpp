#include "workshop/map_zip.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "workshop/workshop.h"

namespace workshop {

namespace {

constexpr const char* kDamaged = "The map archive is damaged";
constexpr const char* kUnsafe = "The map archive has unsafe paths";

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The tests only look at ASCII characters (slash, backslash, colon, dots,
// ".bsp" and the map-name characters), which UTF-8 and code page 437 encode
// alike and which never occur inside another character's bytes, so the
// stored bytes serve as the decoded name.
bool is_unsafe_name(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  if (name.starts_with('/') || name.find(':') != std::string::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part =
        std::string_view(name).substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool is_symlink_entry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

bool ends_with_bsp(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".bsp";
}

}  // namespace

util::Result<std::optional<std::string>> extract_zip_map(const std::filesystem::path& archive,
                                                         const std::filesystem::path& extracted) {
  int code = 0;
  Zip zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return util::fail(util::ErrorCode::invalid, kDamaged, why);
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return util::fail(util::ErrorCode::invalid, kDamaged, "no entry count");
  uint64_t uncompressed = 0;
  uint64_t compressed = 0;
  std::optional<zip_uint64_t> map_entry;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    ZipFile entry(zip_fopen_index(zip.get(), i, 0));
    if (!entry) return util::fail(util::ErrorCode::invalid, kDamaged, zip_strerror(zip.get()));
    entry.reset();
    const char* raw = zip_get_name(zip.get(), i, ZIP_FL_ENC_RAW);
    if (!raw) return util::fail(util::ErrorCode::invalid, kDamaged, zip_strerror(zip.get()));
    const std::string name(raw);
    if (is_unsafe_name(name) || is_symlink_entry(zip.get(), i))
      return util::fail(util::ErrorCode::refused, kUnsafe);
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE))
      return util::fail(util::ErrorCode::invalid, kDamaged, zip_strerror(zip.get()));
    uncompressed = saturating_add(uncompressed, st.size);
    compressed = saturating_add(compressed, st.comp_size);
    if (ends_with_bsp(name)) {
      if (map_entry) return util::fail(util::ErrorCode::refused, "The archive contains multiple maps");
      map_entry = i;
    }
  }
  const bool ratio_fits = compressed <= UINT64_MAX / MAX_ZIP_EXPANSION;
  if (uncompressed > MAX_MAP_BYTES || (ratio_fits && compressed * MAX_ZIP_EXPANSION < uncompressed))
    return util::fail(util::ErrorCode::too_large, "The map archive exceeds the size limit");
  if (!map_entry) return util::fail(util::ErrorCode::not_found, "The archive contains no CS:GO map");

  ZipFile entry(zip_fopen_index(zip.get(), *map_entry, 0));
  if (!entry) return util::fail(util::ErrorCode::invalid, kDamaged, zip_strerror(zip.get()));
  std::optional<std::string> name = map_name_from_path(zip_get_name(zip.get(), *map_entry, ZIP_FL_ENC_RAW));
  MAVREN_TRY(copy_decoded_map(
      [&](char* out, size_t n) -> util::Result<size_t> {
        zip_int64_t got = zip_fread(entry.get(), out, n);
        if (got < 0) return util::fail(util::ErrorCode::invalid, kDamaged, zip_file_strerror(entry.get()));
        return static_cast<size_t>(got);
      },
      extracted));
  return name;
}

}  // namespace workshop
