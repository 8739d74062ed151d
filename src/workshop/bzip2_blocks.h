// A bzip2 stream decoded block by block on several threads. Internal to the
// workshop module: the map extraction reads through it and decodes the stream
// serially instead when it gives up.
//
// The stream is split where the 48-bit block marks lie (at any bit offset);
// each block is decoded as a stream of its own (the stream header, the
// block's bits, the end-of-stream mark and the block's CRC as the stream's),
// so libbz2 checks the block's CRC; the blocks' CRCs are combined and
// compared with the stream's. A mark inside a block's data splits it wrongly:
// both halves then fail to decode, and the reader gives up. It gives up on
// anything it is not sure of (a piece that does not decode, a combined CRC
// that differs, a stream cut short, a piece far larger than a block can be),
// so the serial decoder, from the start, answers what a bzip2 decoder would.
// Decoded bytes are handed out in order, and only those of blocks that passed
// their CRC.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "util/error.h"

namespace workshop::detail {

class Bzip2Blocks {
 public:
  // Decodes the first stream of `file` (which starts with "BZh") on
  // `workers` threads. A reader that cannot start gives up at its first read.
  Bzip2Blocks(const std::filesystem::path& file, unsigned workers);
  ~Bzip2Blocks();
  Bzip2Blocks(const Bzip2Blocks&) = delete;
  Bzip2Blocks& operator=(const Bzip2Blocks&) = delete;

  // Up to n decoded bytes in order; 0 at the end of the first stream once its
  // CRC matched. An error means the reader gave up (gave_up() is then true).
  util::Result<size_t> read(char* out, size_t n);
  bool gave_up() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Decoded bytes a worker holds for one block at most; a block that decodes to
// more is decoded again when its turn comes, straight into the output.
inline constexpr size_t BZIP2_BLOCK_HELD = 2 * 1024 * 1024;

}  // namespace workshop::detail
