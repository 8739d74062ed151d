// A file read or written piece by piece, for data too large to hold whole
// (workshop maps): reads that never wait on a FIFO or device, writes that are
// flushed to the disk on request. The descriptor is closed when the object
// goes and is never inherited by child processes. One object belongs to one
// thread at a time; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace platform {

class StreamFile {
 public:
  // Opens a regular file for reading (a final link is followed). Anything else
  // (folder, FIFO, device) is refused without waiting on it. not_found when
  // it cannot be opened, refused when it is no regular file.
  static util::Result<StreamFile> open_read(const std::filesystem::path& path);
  // Creates the file for writing or truncates it; a final link is refused.
  static util::Result<StreamFile> create(const std::filesystem::path& path);

  StreamFile() = default;
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  ~StreamFile();

  bool is_open() const { return fd_ >= 0; }
  // Up to n bytes at the current position; 0 at the end.
  util::Result<size_t> read(char* out, size_t n);
  // Up to n bytes at `offset`, the current position untouched; 0 at the end.
  util::Result<size_t> read_at(uint64_t offset, char* out, size_t n) const;
  util::Result<void> seek(uint64_t offset);
  util::Result<void> write(std::string_view bytes);
  // Flushes the file's data to the disk.
  util::Result<void> sync();
  // Starts the disk's writeback of a range already written, without waiting
  // for it, so a later sync() waits for less. A failure shows in sync().
  void start_writeback(uint64_t offset, uint64_t length) const;
  util::Result<uint64_t> size() const;
  // Closes now; a failure of the close is answered (the descriptor is gone either way).
  util::Result<void> close();

 private:
  explicit StreamFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Owns `fd` from here on (closed on failure too).
  static util::Result<StreamFile> adopt_regular(int fd, const std::filesystem::path& path);
  util::Error os_error(const char* what, int err) const;
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform
