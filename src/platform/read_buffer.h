// The read buffer of read_regular_file_pieces: one per thread, kept between
// calls and never zero-filled, so hashing thousands of small files costs no
// fresh megabyte (and its page faults) each. A call made from inside another
// one's piece callback on the same thread gets a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::detail {

class ReadBuffer {
 public:
  // At least `size` bytes (at least one), contents unspecified.
  explicit ReadBuffer(size_t size) {
    if (size == 0) size = 1;
    Kept& kept = kept_buffer();
    if (kept.busy) {
      own_ = std::make_unique_for_overwrite<char[]>(size);
      data_ = own_.get();
      size_ = size;
      return;
    }
    if (kept.size < size) {
      kept.data.reset();  // the old one goes before the new one is made
      kept.data = std::make_unique_for_overwrite<char[]>(size);
      kept.size = size;
    }
    kept.busy = true;
    kept_ = &kept;
    data_ = kept.data.get();
    size_ = size;
  }
  ~ReadBuffer() {
    if (kept_ != nullptr) kept_->busy = false;
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  struct Kept {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool busy = false;
  };
  static Kept& kept_buffer() {
    thread_local Kept kept;
    return kept;
  }

  Kept* kept_ = nullptr;
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The buffer size for a file of `file_size` bytes read in pieces of at most
// `piece_size`: the whole file in one read (the next one sees its end) when
// it fits, and never less than a page, so a file that grows while it is read
// is not read a byte at a time.
inline size_t read_buffer_size(uint64_t file_size, size_t piece_size) {
  if (piece_size == 0) return 1;
  constexpr uint64_t kMin = 4096;
  const uint64_t want = file_size < kMin ? kMin : file_size;
  return want < piece_size ? static_cast<size_t>(want) : piece_size;
}

}  // namespace platform::detail
