// A file created new and for its owner alone (mode 0600), written and read at
// offsets, for files that may hold another process's memory (the freeze
// captures). Errors carry the OS error text. One thread at a time per file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.h"

namespace platform {

class PrivateFile {
 public:
  // Creates `path` for reading and writing; fails (EEXIST's text) when
  // anything exists there, leaving it alone.
  static util::Result<PrivateFile> create_new(const std::filesystem::path& path);

  PrivateFile(PrivateFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() { close(); }

  util::Result<void> write_at(uint64_t offset, std::string_view bytes);
  // Reads up to out.size() bytes at `offset`; answers how many were read.
  util::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  util::Result<uint64_t> size() const;
  // FlushFileBuffers.
  util::Result<void> flush();
  void close() noexcept;
  // The open descriptor (on Windows the file's HANDLE, handle_win32.h), for a
  // system call that writes into the file itself; -1 once closed.
  int native_handle() const { return fd_; }

 private:
  explicit PrivateFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes `folder` reachable by its owner alone (clears the group and other
// bits of its mode). False when it cannot be read or changed.
bool restrict_folder_to_owner(const std::filesystem::path& folder);

}  // namespace platform
