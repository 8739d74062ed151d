// Zip archives read through libzip. An archive opened from memory refers to
// the caller's bytes, which must outlive it. One ZipArchive is used by one
// thread at a time (libzip keeps per-archive state); distinct archives are
// independent. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// One entry of the central directory.
struct ZipEntry {
  std::string name;           // UTF-8; a name that is not UTF-8 is read as code page 437
  uint64_t size = 0;          // the declared uncompressed size
  bool is_directory = false;  // the name ends in "/"
  bool encrypted = false;
  uint64_t compressed_size = 0;       // the declared compressed size
  std::optional<uint32_t> unix_mode;  // st_mode bits, when a Unix system made the entry
};

// True when the name stays inside the archive's top folder: no NUL, and every
// ".." component cancels an earlier plain one. Components are split at "/"
// and "\"; "." components and a leading root or drive prefix are ignored.
bool zip_name_is_enclosed(std::string_view name);

class ZipArchive;

// One opened entry; it must not outlive its archive.
class ZipFile {
 public:
  ZipFile(ZipFile&&) noexcept;
  ZipFile& operator=(ZipFile&&) noexcept;
  ~ZipFile();

  const ZipEntry& info() const { return info_; }
  // The next decompressed bytes; 0 at the end, where the CRC-32 is checked.
  // An entry that decodes past its declared size fails there (code too_large).
  Result<size_t> read_some(std::span<char> into);
  // The rest of the content. Fails with code too_large as soon as more than
  // `limit` bytes come out, before they are held.
  Result<std::string> read_all(uint64_t limit);

 private:
  friend class ZipArchive;
  struct Impl;
  ZipFile(std::unique_ptr<Impl> impl, ZipEntry info);
  std::unique_ptr<Impl> impl_;
  ZipEntry info_;
};

// Failures carry the reader's own text as their message: "invalid Zip
// archive: ...", "unsupported Zip archive: ..." or "Invalid checksum"; the
// detail is libzip's description.
class ZipArchive {
 public:
  // Opens the archive held in `bytes` (checking its consistency); the bytes
  // are not copied.
  static Result<ZipArchive> open_memory(std::string_view bytes);
  // Opens the archive in the file `path`, read as entries are (nothing is
  // held in memory whole), checking its consistency.
  static Result<ZipArchive> open_file(const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Entries of every kind, folders included, in central-directory order.
  uint64_t entry_count() const;
  // The entry's central-directory record; nothing of its content is read.
  Result<ZipEntry> entry(uint64_t index) const;
  // Opens the entry for reading: fails for an encrypted entry, an unsupported
  // compression method or a damaged local header. Stored, deflate and bzip2
  // entries are read.
  Result<ZipFile> open(uint64_t index) const;

 private:
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
