/*
 * Reads zip archives through libzip and turns its errors into the program's own Error values. An
 * archive opened from memory or a file hands out entry records by index, and opening an entry
 * pairs its libzip handle with that record. The record's declared size then bounds read_some,
 * which read_all repeats under the caller's own limit. The handles sit in Impl objects whose
 * destructors release them, so later returns need no cleanup once a handle is stored.
 */
#include "util/zip.h"

#include <zip.h>

#include <algorithm>
#include <vector>

namespace util {

struct ZipArchive::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    // The archive is only read, so it is dropped without the write-back that zip_close would
    // attempt.
    if (zip) zip_discard(zip);
  }
};

struct ZipFile::Impl {
  zip_file_t* file = nullptr;
  // Never exceeds info_.size, since read_some fails before adding a larger count; its subtraction
  // relies on that.
  uint64_t decoded = 0;  // bytes handed out so far
  ~Impl() {
    if (file) zip_fclose(file);
  }
};

namespace {

// The reader's text for a libzip error, in the forms the callers pass on.
Error zip_failure(int code, std::string why) {
  switch (code) {
    case ZIP_ER_CRC:
      return Error(ErrorCode::invalid, "Invalid checksum", std::move(why));
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return Error(ErrorCode::unavailable, "unsupported Zip archive: Password required to decrypt file",
                   std::move(why));
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_COMPNOTSUPP:
      // The description is used twice, so it is copied here, not moved as above.
      return Error(ErrorCode::unavailable, "unsupported Zip archive: " + why, why);
    case ZIP_ER_MEMORY:
      return Error(ErrorCode::too_large, "invalid Zip archive: " + why, why);
    default:
      return Error(ErrorCode::invalid, "invalid Zip archive: " + why, why);
  }
}

Error archive_failure(zip_t* zip) {
  zip_error_t* e = zip_get_error(zip);
  return zip_failure(zip_error_code_zip(e), zip_error_strerror(e));
}

bool is_drive_prefix(std::string_view component) {
  return component.size() == 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

}  // namespace

// Tracks how many folders deep the path is. "a/../b" goes 1, 0, 1 and passes; "a/../../b" meets
// its second ".." at depth 0 and fails, even though later components might lead back inside.
bool zip_name_is_enclosed(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  size_t depth = 0;
  bool first = true;
  while (true) {
    const size_t end = name.find_first_of("/\\");
    const std::string_view component = name.substr(0, end);
    if (first && is_drive_prefix(component)) {
      // "C:" leads the path; what follows is read from the root.
    } else if (component == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!component.empty() && component != ".") {
      ++depth;
    }
    first = false;
    if (end == std::string_view::npos) return true;
    name.remove_prefix(end + 1);
  }
}

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr can destroy Impl only where it is a
// complete type.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open_memory(std::string_view bytes) {
  // libzip takes empty data for a new, empty archive; it has no end of central directory.
  if (bytes.empty()) return fail(zip_failure(ZIP_ER_NOZIP, "Not a zip archive"));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller, so libzip does not free it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    Error e = zip_failure(zip_error_code_zip(&error), zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) {
    // A failed open does not take over the source, so it must be freed here; after success the
    // archive owns it.
    zip_source_free(source);
    Error e = zip_failure(zip_error_code_zip(&error), zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  return ZipArchive(std::move(impl));
}

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip) {
    zip_error_t error;
    // zip_open reports only a code, so an error object is built from it to get the text.
    zip_error_init_with_code(&error, code);
    Error e = zip_failure(code, zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::move(e));
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  return ZipArchive(std::move(impl));
}

uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntry> ZipArchive::entry(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->zip, index, 0, &st) != 0) return fail(archive_failure(impl_->zip));
  // libzip fills only the fields flagged in valid; the others mean nothing.
  if (!(st.valid & ZIP_STAT_NAME) || !st.name)
    return fail(ErrorCode::invalid, "invalid Zip archive: an entry has no name", "no name");
  if (!(st.valid & ZIP_STAT_SIZE))
    return fail(ErrorCode::invalid, "invalid Zip archive: an entry's size is unknown", "no size");
  ZipEntry out;
  out.name = st.name;
  out.size = st.size;
  out.is_directory = !out.name.empty() && out.name.back() == '/';
  out.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  if (st.valid & ZIP_STAT_COMP_SIZE) out.compressed_size = st.comp_size;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // The upper 16 bits are st_mode only for Unix-made entries: 0x81A40000 gives 0x81A4, a regular
  // file with mode 0644.
  if (zip_file_get_external_attributes(impl_->zip, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX)
    out.unix_mode = attributes >> 16;
  return out;
}

Result<ZipFile> ZipArchive::open(uint64_t index) const {
  // Read before opening, because read_some depends on the declared size, and entry() refuses an
  // entry without it.
  ZipEntry info = MAVREN_TRY(entry(index));
  zip_file_t* file = zip_fopen_index(impl_->zip, index, 0);
  if (!file) return fail(archive_failure(impl_->zip));
  auto impl = std::make_unique<ZipFile::Impl>();
  impl->file = file;
  return ZipFile(std::move(impl), std::move(info));
}

ZipFile::ZipFile(std::unique_ptr<Impl> impl, ZipEntry info)
    : impl_(std::move(impl)), info_(std::move(info)) {}
ZipFile::ZipFile(ZipFile&&) noexcept = default;
ZipFile& ZipFile::operator=(ZipFile&&) noexcept = default;
ZipFile::~ZipFile() = default;

Result<size_t> ZipFile::read_some(std::span<char> into) {
  if (into.empty()) return size_t{0};
  // The declared size binds the decoder: every size rule of a caller rests on
  // it. One byte past it is asked for, to tell an entry that is longer.
  const uint64_t left = info_.size - impl_->decoded;
  // With 10 bytes left and room for 100, 11 are asked for. left + 1 then still fits the buffer,
  // and the cast cannot lose bits.
  const size_t ask = left < into.size() ? static_cast<size_t>(left) + 1 : into.size();
  const zip_int64_t n = zip_fread(impl_->file, into.data(), ask);
  if (n < 0) {
    zip_error_t* e = zip_file_get_error(impl_->file);
    return fail(zip_failure(zip_error_code_zip(e), zip_error_strerror(e)));
  }
  if (static_cast<uint64_t>(n) > left)
    return fail(ErrorCode::too_large, "invalid Zip archive: an entry is longer than its declared size",
                "more than " + std::to_string(info_.size) + " bytes decoded");
  impl_->decoded += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

Result<std::string> ZipFile::read_all(uint64_t limit) {
  std::string out;
  // The declared size is a hint only; it is trusted no further than the limit.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(info_.size, std::min<uint64_t>(limit, 64u << 20))));
  std::vector<char> piece(64 * 1024);
  for (;;) {
    const size_t n = MAVREN_TRY(read_some(piece));
    if (n == 0) return out;
    // out.size() never passes limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // held, 10 more bytes fit and 11 fail.
    if (n > limit - out.size())
      return fail(ErrorCode::too_large, "invalid Zip archive: an entry is longer than allowed",
                  "more than " + std::to_string(limit) + " bytes");
    out.append(piece.data(), n);
  }
}

}  // namespace util
