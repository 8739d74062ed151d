// Zip archives made in memory for the map extraction's tests: stored, deflate
// and bzip2 entries, any stored name bytes, Unix modes (symbolic links), and
// a CRC or announced sizes that lie. No zip64: entries stay under 4 GiB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class ZipMethod { store, deflate, bzip2 };

struct ZipEntry {
  std::string name;  // the stored bytes
  std::string data;  // uncompressed
  ZipMethod method = ZipMethod::store;
  std::optional<uint32_t> unix_mode;  // e.g. 0120777: made by Unix with this mode
  std::optional<uint32_t> crc;        // instead of the real CRC-32
  std::optional<uint32_t> size;       // announced uncompressed size instead of the real one
};

// The compressed bytes of one entry's data.
std::string zip_compress(ZipMethod method, const std::string& data);
std::string build_zip(const std::vector<ZipEntry>& entries);
// A bzip2 stream of `data`.
std::string bzip2_compress(const std::string& data);

}  // namespace testsupport
