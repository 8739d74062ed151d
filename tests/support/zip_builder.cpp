/*
 * Builds a zip archive by hand as one byte string, so a test can put values into it that an honest
 * tool would not write. Each entry is compressed and then described twice: in a local header that
 * its name and bytes follow in the output, and in a directory record collected in a second string.
 * That second string goes after the last entry, followed by the end record with its size and
 * offset.
 */
#include "support/zip_builder.h"

#include <bzlib.h>
#include <zlib.h>

#include <stdexcept>

namespace testsupport {

namespace {

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  // The low half goes first, so 0x04034b50 comes out as the bytes 50 4b 03 04, the little-endian
  // order zip fields need.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

uint16_t method_code(ZipMethod m) {
  return m == ZipMethod::store ? 0 : m == ZipMethod::deflate ? 8 : 12;
}

}  // namespace

std::string bzip2_compress(const std::string& data) {
  // bzip2 asks for room of 1% more than the input plus 600 bytes: 1000 bytes of data get 1610. The
  // call then sets size to the length it wrote.
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                               static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(size);
  return out;
}

std::string zip_compress(ZipMethod method, const std::string& data) {
  if (method == ZipMethod::store) return data;
  if (method == ZipMethod::bzip2) return bzip2_compress(data);
  z_stream z{};
  // Negative window bits give a raw deflate stream, because a zip entry carries no zlib header or
  // trailer.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Freed before the result is checked, so the throw below does not leak the stream's state.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    const std::string packed = zip_compress(e.method, e.data);
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t needed = e.method == ZipMethod::bzip2 ? 46 : 20;
    put32(out, 0x04034b50);
    put16(out, needed);
    put16(out, 0);
    put16(out, method_code(e.method));
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<uint32_t>(packed.size()));
    put32(out, size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3u << 8) | 63u : 20u);
    put16(central, needed);
    put16(central, 0);
    put16(central, method_code(e.method));
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(packed.size()));
    put32(central, size);
    put16(central, static_cast<uint32_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode sits in the upper 16 bits: 0120777 becomes 0xA1FF0000.
    put32(central, e.unix_mode ? (*e.unix_mode << 16) : 0);
    put32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, since this is where it starts.
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace testsupport
