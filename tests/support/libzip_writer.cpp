/*
 * Builds zip archives in memory through libzip and edits their raw bytes afterwards. write_zip
 * adds the entries to an archive backed by a buffer source, closes it so that libzip writes the
 * result, and reads the buffer back as a string. The other two functions patch names or size
 * fields in such a string without changing its length, so the offsets stored in it stay right. A
 * failed check throws std::runtime_error.
 */
#include "support/libzip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace testsupport {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("zip builder: " + what);
}

// Stores v lowest byte first, as zip headers do: 0x01020304 becomes 04 03 02 01. The four bytes
// must already exist in zip.
void put32(std::string& zip, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint16_t get16(const std::string& zip, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(zip[at]) |
                               (static_cast<unsigned char>(zip[at + 1]) << 8));
}

}  // namespace

std::string write_zip(const std::vector<ZipEntrySpec>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  check(out != nullptr, "buffer");
  // zip_close drops the reference that the archive took over; this second one keeps the buffer
  // alive to be read afterwards.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  check(z != nullptr, "open");
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
    check(src != nullptr, "source");
    zip_int64_t at = -1;
    // An entry "fonts/" without content becomes a directory. libzip adds the slash itself, so
    // "fonts" is passed, and zip_dir_add takes no source, so src is freed here.
    if (!e.name.empty() && e.name.back() == '/' && e.content.empty()) {
      at = zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_GUESS);
      zip_source_free(src);
    } else {
      at = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    }
    check(at >= 0, std::string("add ") + e.name + ": " + zip_strerror(z));
    const auto index = static_cast<zip_uint64_t>(at);
    const zip_int32_t method = e.method == ZipEntrySpec::Method::store     ? ZIP_CM_STORE
                               : e.method == ZipEntrySpec::Method::deflate ? ZIP_CM_DEFLATE
                                                                           : ZIP_CM_BZIP2;
    check(zip_set_file_compression(z, index, method, 0) == 0, "compression");
    if (e.encrypted) check(zip_file_set_encryption(z, index, ZIP_EM_AES_256, "secret") == 0, "encryption");
  }
  // libzip reads and compresses the contents only now, from the strings in entries, which the
  // sources point to without a copy.
  check(zip_close(z) == 0, "close");
  std::string data;
  check(zip_source_open(out) == 0, "reopen");
  zip_source_seek(out, 0, SEEK_END);
  data.resize(static_cast<size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  check(zip_source_read(out, data.data(), data.size()) == static_cast<zip_int64_t>(data.size()), "read");
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&error);
  return data;
}

void replace_in_zip(std::string& zip, std::string_view from, std::string_view to) {
  check(from.size() == to.size(), "replacement of another length");
  size_t at = 0, found = 0;
  while ((at = zip.find(from, at)) != std::string::npos) {
    zip.replace(at, from.size(), to);
    // Going on behind the replacement keeps text just written from being matched again.
    at += to.size();
    ++found;
  }
  check(found > 0, "name not found");
}

void set_declared_size(std::string& zip, std::string_view name, uint32_t size) {
  size_t found = 0;
  for (size_t at = 0; at + 4 <= zip.size(); ++at) {
    const std::string_view sig(zip.data() + at, 4);
    // Local header: name at 30, size at 22; central header: name at 46, size at 24.
    if (sig == std::string_view("PK\x03\x04", 4) && at + 30 + name.size() <= zip.size() &&
        get16(zip, at + 26) == name.size() && zip.compare(at + 30, name.size(), name) == 0) {
      put32(zip, at + 22, size);
      ++found;
    } else if (sig == std::string_view("PK\x01\x02", 4) && at + 46 + name.size() <= zip.size() &&
               get16(zip, at + 28) == name.size() && zip.compare(at + 46, name.size(), name) == 0) {
      put32(zip, at + 24, size);
      ++found;
    }
  }
  // One local and one central header must match; two entries of the same name would give four.
  check(found == 2, "entry headers not found");
}

}  // namespace testsupport
