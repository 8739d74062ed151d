#include "workshop/bzip2_blocks.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/stream_file.h"
#include "platform/thread.h"

namespace workshop::detail {
namespace {

constexpr uint64_t kBlockMark = 0x314159265359;
constexpr uint64_t kEndMark = 0x177245385090;
constexpr int kMarkBits = 48;
constexpr int kHeaderBits = 32;  // "BZh" and the level digit
// A level-9 block holds 900,000 bytes before its Huffman coding, whose output
// is not much larger; a piece far larger than that is not one block.
constexpr uint64_t kMaxPieceBytes = 4 * 1024 * 1024;
constexpr size_t kReadStep = 1024 * 1024;

using Bytes = std::vector<unsigned char>;

// Bits [bit, bit + n) of `data`, the first one highest; n at most 57.
uint64_t bits_at(const unsigned char* data, uint64_t bit, int n) {
  const uint64_t first = bit / 8;
  const int skip = static_cast<int>(bit % 8);
  const int bytes = (skip + n + 7) / 8;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | data[first + static_cast<uint64_t>(i)];
  return (v >> (bytes * 8 - skip - n)) & ((uint64_t{1} << n) - 1);
}

// For each byte value, the bit shifts s at which a mark starting at bit
// 8k + s has that value as its byte k + 1 (always wholly inside the mark).
constexpr std::array<uint8_t, 256> shift_table(uint64_t mark) {
  std::array<uint8_t, 256> t{};
  for (int s = 0; s < 8; ++s) t[(mark >> (kMarkBits - 16 + s)) & 0xff] |= static_cast<uint8_t>(1u << s);
  return t;
}
constexpr auto kBlockShifts = shift_table(kBlockMark);
constexpr auto kEndShifts = shift_table(kEndMark);

// Appends bits one by one (for the few that end a one-block stream).
struct BitAppender {
  Bytes& out;
  int used = 0;  // bits used in the last byte; 0: a new byte is next
  void put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 0) out.push_back(0);
      out.back() = static_cast<unsigned char>(out.back() | (((value >> i) & 1) << (7 - used)));
      used = (used + 1) % 8;
    }
  }
};

// A piece of the stream: from one block mark to the next mark.
struct Piece {
  uint64_t index = 0;
  Bytes bytes;   // the bytes that hold its bits
  int skip = 0;  // bits of bytes[0] before the piece
  uint64_t bits = 0;
  uint32_t crc = 0;  // the block's stored CRC
  char level = '9';
};

// The piece as a stream of its own, whose CRC is the block's.
Bytes one_block_stream(const Piece& p) {
  Bytes out;
  out.reserve(static_cast<size_t>(p.bits / 8) + 16);
  out.insert(out.end(), {'B', 'Z', 'h', static_cast<unsigned char>(p.level)});
  const size_t full = static_cast<size_t>(p.bits / 8);
  const unsigned char* in = p.bytes.data();
  if (p.skip == 0) {
    out.insert(out.end(), in, in + full);
  } else {
    for (size_t i = 0; i < full; ++i)
      out.push_back(static_cast<unsigned char>((in[i] << p.skip) | (in[i + 1] >> (8 - p.skip))));
  }
  BitAppender tail{out};
  const int rest = static_cast<int>(p.bits % 8);
  if (rest > 0) tail.put(bits_at(in, static_cast<uint64_t>(p.skip) + full * 8, rest), rest);
  tail.put(kEndMark, kMarkBits);
  tail.put(p.crc, 32);
  return out;
}

// Decodes a one-block stream held in memory, piece by piece.
class StreamDecoder {
 public:
  explicit StreamDecoder(Bytes stream) : stream_(std::move(stream)) {
    std::memset(&bz_, 0, sizeof bz_);
    ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
    bz_.next_in = reinterpret_cast<char*>(stream_.data());
    bz_.avail_in = static_cast<unsigned>(stream_.size());
  }
  ~StreamDecoder() {
    if (ready_) BZ2_bzDecompressEnd(&bz_);
  }
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  bool ended() const { return ended_; }
  // Up to n bytes; 0 at the end; none when the stream is not a sound block.
  std::optional<size_t> read(char* out, size_t n) {
    if (!ready_) return std::nullopt;
    if (ended_ || n == 0) return size_t{0};
    bz_.next_out = out;
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
    const unsigned asked = bz_.avail_out;
    while (bz_.avail_out > 0) {
      const int rc = BZ2_bzDecompress(&bz_);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        // What follows the mark is only the padding of its last byte.
        if (bz_.avail_in != 0) return std::nullopt;
        break;
      }
      if (rc != BZ_OK || bz_.avail_in == 0) return std::nullopt;
    }
    return static_cast<size_t>(asked - bz_.avail_out);
  }

 private:
  Bytes stream_;
  bz_stream bz_;
  bool ready_ = false;
  bool ended_ = false;
};

struct Decoded {
  enum class State { pending, ok, oversize, failed };
  State state = State::pending;
  std::unique_ptr<char[]> out;
  size_t size = 0;
  Bytes stream;  // kept for a block that decodes to more than is held
};

Decoded decode_piece(const Piece& piece) {
  Decoded d;
  StreamDecoder decoder(one_block_stream(piece));
  d.out = std::make_unique_for_overwrite<char[]>(BZIP2_BLOCK_HELD);
  while (d.size < BZIP2_BLOCK_HELD) {
    auto got = decoder.read(d.out.get() + d.size, BZIP2_BLOCK_HELD - d.size);
    if (!got) {
      d.state = Decoded::State::failed;
      return d;
    }
    if (*got == 0) break;
    d.size += *got;
  }
  if (!decoder.ended()) {
    char probe = 0;
    auto more = decoder.read(&probe, 1);
    if (!more) {
      d.state = Decoded::State::failed;
    } else if (*more > 0) {
      d.state = Decoded::State::oversize;
      d.out.reset();
      d.size = 0;
      d.stream = one_block_stream(piece);
    } else {
      d.state = Decoded::State::ok;
    }
    return d;
  }
  d.state = Decoded::State::ok;
  return d;
}

}  // namespace

struct Bzip2Blocks::State {
  platform::StreamFile file;
  std::string why;  // why the reader gave up; empty while it has not
  unsigned workers = 0;
  size_t in_flight = 0;  // pieces dispatched and not yet handed out, at most

  // Splitting, on the reading thread. Bit positions count from the file's start.
  Bytes buf;  // the file's bytes from byte `base` on
  uint64_t base = 0;
  bool eof = false;
  bool started = false;
  bool split_done = false;
  char level = '9';
  uint64_t piece_start = 0;  // the bit of the current piece's mark
  uint64_t scan_bit = 0;     // where the search for the next mark goes on
  uint32_t combined = 0;     // the dispatched blocks' CRCs, combined
  uint32_t stream_crc = 0;
  uint64_t dispatched = 0;

  // The pool.
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Piece> queue;     // under mu
  std::vector<Decoded> slots;  // by index modulo in_flight; under mu
  bool stopping = false;       // under mu
  std::vector<std::jthread> threads;

  // Handing out, on the reading thread.
  uint64_t head = 0;
  size_t head_at = 0;
  std::optional<StreamDecoder> streaming;

  bool give_up(std::string reason) {
    if (why.empty()) why = std::move(reason);
    return false;
  }

  void work() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        piece = std::move(queue.front());
        queue.pop_front();
      }
      Decoded d = decode_piece(piece);
      {
        std::lock_guard lock(mu);
        slots[piece.index % in_flight] = std::move(d);
      }
      done_cv.notify_all();
    }
  }

  // Reads on; false at the end of the file or on a read failure (then given up).
  bool fill() {
    const uint64_t keep_from = piece_start / 8;
    if (keep_from > base && keep_from - base >= kReadStep) {
      buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(keep_from - base));
      base = keep_from;
    }
    const size_t old = buf.size();
    buf.resize(old + kReadStep);
    auto got = file.read(reinterpret_cast<char*>(buf.data() + old), kReadStep);
    if (!got) {
      buf.resize(old);
      return give_up("the download could not be read: " + got.error().log_text());
    }
    buf.resize(old + *got);
    if (*got == 0) eof = true;
    return *got > 0;
  }

  uint64_t end_bit() const { return (base + buf.size()) * 8; }
  uint64_t bits(uint64_t bit, int n) const { return bits_at(buf.data(), bit - base * 8, n); }

  // The next mark at or after scan_bit in what is buffered: its bit and
  // whether it ends the stream. None when the buffer holds none; scan_bit has
  // then moved on to where the search resumes.
  std::optional<std::pair<uint64_t, bool>> next_mark() {
    const uint64_t end = end_bit();
    for (uint64_t k = scan_bit / 8;; ++k) {
      // Without the whole of the next bytes, resume here after more is read.
      if (!eof && 8 * k + 7 + kMarkBits > end) {
        scan_bit = std::max(scan_bit, 8 * k);
        return std::nullopt;
      }
      if (8 * k + kMarkBits > end) {
        scan_bit = std::max(scan_bit, end);
        return std::nullopt;
      }
      const unsigned char b = buf[static_cast<size_t>(k + 1 - base)];
      const unsigned mask = kBlockShifts[b] | kEndShifts[b];
      if (mask == 0) continue;
      for (int s = 0; s < 8; ++s) {
        if (!(mask & (1u << s))) continue;
        const uint64_t p = 8 * k + static_cast<uint64_t>(s);
        if (p < scan_bit) continue;
        if (p + kMarkBits > end) break;
        const uint64_t v = bits(p, kMarkBits);
        if ((kBlockShifts[b] & (1u << s)) && v == kBlockMark) return std::pair{p, false};
        if ((kEndShifts[b] & (1u << s)) && v == kEndMark) return std::pair{p, true};
      }
    }
  }

  // Makes sure the bits up to `bit` are buffered.
  bool have(uint64_t bit) {
    while (end_bit() < bit)
      if (!fill()) return why.empty() ? give_up("the stream is cut short") : false;
    return true;
  }

  bool start() {
    started = true;
    if (!have(kHeaderBits + kMarkBits + 32)) return false;
    if (buf[0] != 'B' || buf[1] != 'Z' || buf[2] != 'h' || buf[3] < '1' || buf[3] > '9')
      return give_up("not a bzip2 stream header");
    level = static_cast<char>(buf[3]);
    if (bits(kHeaderBits, kMarkBits) != kBlockMark) return give_up("the stream does not start with a block");
    piece_start = kHeaderBits;
    scan_bit = piece_start + kMarkBits + 32;
    return true;
  }

  // Finds the end of the current piece and queues it.
  bool dispatch_next() {
    if (!started && !start()) return false;
    for (;;) {
      auto mark = next_mark();
      if (!mark) {
        if ((scan_bit - piece_start) / 8 > kMaxPieceBytes) return give_up("a piece larger than a block");
        if (eof) return give_up("the stream is cut short");
        if (!fill() && !why.empty()) return false;
        continue;
      }
      const auto [p, is_end] = *mark;
      if ((p - piece_start) / 8 > kMaxPieceBytes) return give_up("a piece larger than a block");
      if (is_end && !have(p + kMarkBits + 32)) return false;
      Piece piece;
      piece.index = dispatched;
      piece.skip = static_cast<int>(piece_start % 8);
      piece.bits = p - piece_start;
      piece.crc = static_cast<uint32_t>(bits(piece_start + kMarkBits, 32));
      piece.level = level;
      const uint64_t first = piece_start / 8 - base;
      const uint64_t last = (p + 7) / 8 - base;
      piece.bytes.assign(buf.begin() + static_cast<ptrdiff_t>(first),
                         buf.begin() + static_cast<ptrdiff_t>(last));
      combined = ((combined << 1) | (combined >> 31)) ^ piece.crc;
      if (is_end) {
        stream_crc = static_cast<uint32_t>(bits(p + kMarkBits, 32));
        split_done = true;
      } else {
        piece_start = p;
        scan_bit = p + kMarkBits + 32;
      }
      {
        std::lock_guard lock(mu);
        queue.push_back(std::move(piece));
      }
      ++dispatched;
      work_cv.notify_one();
      return true;
    }
  }

  util::Result<size_t> fail() {
    return util::fail(util::ErrorCode::invalid, "The map archive is damaged",
                      "the parallel bzip2 decoder gave up: " + why);
  }

  util::Result<size_t> read(char* out, size_t n) {
    if (n == 0) return size_t{0};
    for (;;) {
      if (!why.empty()) return fail();
      while (!split_done && dispatched - head < in_flight)
        if (!dispatch_next()) return fail();
      if (streaming) {
        auto got = streaming->read(out, n);
        if (!got) {
          give_up("a block does not decode");
          return fail();
        }
        if (*got > 0) return *got;
        streaming.reset();
        ++head;
        continue;
      }
      if (head == dispatched) {
        if (combined != stream_crc) {
          give_up("the stream's CRC differs from its blocks'");
          return fail();
        }
        return size_t{0};
      }
      Decoded& slot = slots[head % in_flight];
      {
        std::unique_lock lock(mu);
        done_cv.wait(lock, [&] { return slot.state != Decoded::State::pending; });
      }
      if (slot.state == Decoded::State::failed) {
        give_up("a block does not decode");
        return fail();
      }
      if (slot.state == Decoded::State::oversize) {
        streaming.emplace(std::move(slot.stream));
        slot = Decoded{};
        continue;
      }
      const size_t take = std::min(n, slot.size - head_at);
      std::memcpy(out, slot.out.get() + head_at, take);
      head_at += take;
      if (head_at == slot.size) {
        {
          std::lock_guard lock(mu);
          slot = Decoded{};
        }
        head_at = 0;
        ++head;
      }
      if (take > 0) return take;
    }
  }
};

Bzip2Blocks::Bzip2Blocks(const std::filesystem::path& file, unsigned workers)
    : s_(std::make_unique<State>()) {
  auto opened = platform::StreamFile::open_read(file);
  if (!opened) {
    s_->give_up("the download could not be opened: " + opened.error().log_text());
    return;
  }
  s_->file = std::move(*opened);
  s_->workers = std::max(1u, workers);
  s_->in_flight = s_->workers + 2;
  s_->slots.resize(s_->in_flight);
  for (unsigned i = 0; i < s_->workers; ++i) {
    auto t = platform::start_thread("mv-bz2-decode", [s = s_.get()](std::stop_token) { s->work(); });
    if (!t) break;
    s_->threads.push_back(std::move(*t));
  }
  if (s_->threads.empty()) s_->give_up("no decoding thread could be started");
}

Bzip2Blocks::~Bzip2Blocks() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->work_cv.notify_all();
  s_->threads.clear();  // joins
}

util::Result<size_t> Bzip2Blocks::read(char* out, size_t n) {
  return s_->read(out, n);
}

bool Bzip2Blocks::gave_up() const {
  return !s_->why.empty();
}

}  // namespace workshop::detail
