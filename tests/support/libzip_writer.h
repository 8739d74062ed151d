// Zip archives written with libzip's own writer for the font archive tests: entries with
// chosen names, contents and compression (stored, deflate, bzip2), AES
// encrypted ones, and damage applied afterwards (a flipped content byte, a
// declared size that lies, a byte of a name replaced). Plain functions; they
// throw when libzip refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ZipEntrySpec {
  enum class Method { store, deflate, bzip2 };
  std::string name;
  std::string content;
  Method method = Method::store;
  bool encrypted = false;  // AES-256 with a password the reader does not have
};

std::string write_zip(const std::vector<ZipEntrySpec>& entries);

// Replaces every occurrence of `from` (a name) by `to` of the same length, in
// the local headers and the central directory alike.
void replace_in_zip(std::string& zip, std::string_view from, std::string_view to);
// Sets the uncompressed size that the local header and the central directory
// declare for the entry named `name`.
void set_declared_size(std::string& zip, std::string_view name, uint32_t size);

}  // namespace testsupport
