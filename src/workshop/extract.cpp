// Turning a download into one map file: a zip archive (stored, deflate and
// bzip2 entries, CRC-32 checked), a bzip2 stream or a bare map, told apart by
// the first bytes, then the VBSP version 21 check. Blocking file work: runs on
// the runtime's blocking pool. Map data is streamed in 1 MiB blocks.
#include <bzlib.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/stream_file.h"
#include "platform/thread.h"
#include "util/sha256.h"
#include "workshop/bzip2_blocks.h"
#include "workshop/map_zip.h"
#include "workshop/workshop.h"

namespace workshop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissing = "The map download is missing";
constexpr const char* kDamagedDownload = "The map download is damaged";
constexpr const char* kDamagedArchive = "The map archive is damaged";
constexpr const char* kNotMap = "That file is not a CS:GO map";
constexpr const char* kTooLarge = "The map is larger than 1 GiB";
constexpr const char* kUnsaved = "The map could not be saved";
// Decoding threads of one bzip2 extraction at most: each holds libbz2's
// 3.6 MB block state, and six keep the extraction's peak under 64 MiB while
// the reading and writing threads have cores of their own.
constexpr unsigned kMaxBzip2Workers = 6;

util::Result<size_t> read_full(platform::StreamFile& file, char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = MAVREN_TRY(file.read(out + done, n - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

// One bzip2 stream from the file, decoded on demand. Data after the end of
// the first stream is ignored; input that ends before it is a read failure.
class Bzip2Reader {
 public:
  explicit Bzip2Reader(platform::StreamFile file) : file_(std::move(file)), input_(BZIP2_READ_BUFFER) {
    std::memset(&stream_, 0, sizeof stream_);
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bzip2Reader() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;

  util::Result<size_t> read(char* out, size_t n) {
    if (!ready_) return util::fail(util::ErrorCode::io, kDamagedArchive, "the bzip2 decoder did not start");
    if (ended_ || n == 0) return size_t{0};
    stream_.next_out = out;
    stream_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
    const unsigned asked = stream_.avail_out;
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0) {
        size_t got = MAVREN_TRY(file_.read(input_.data(), input_.size()));
        if (got == 0)
          return util::fail(util::ErrorCode::invalid, kDamagedArchive, "the bzip2 stream is cut short");
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<unsigned>(got);
      }
      int rc = BZ2_bzDecompress(&stream_);
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != BZ_OK)
        return util::fail(util::ErrorCode::invalid, kDamagedArchive, "bzip2 error " + std::to_string(rc));
    }
    return static_cast<size_t>(asked - stream_.avail_out);
  }

 private:
  platform::StreamFile file_;
  std::vector<char> input_;
  bz_stream stream_;
  bool ready_ = false;
  bool ended_ = false;
};

util::Result<void> check_vbsp(const path& extracted) {
  auto file = platform::StreamFile::open_read(extracted);
  if (!file) return util::fail(util::ErrorCode::io, "The map could not be checked", file.error().log_text());
  std::array<char, 8> head{};
  auto got = read_full(*file, head.data(), head.size());
  if (!got) return util::fail(util::ErrorCode::io, "The map could not be checked", got.error().log_text());
  static constexpr std::array<unsigned char, 8> kVbsp21{'V', 'B', 'S', 'P', 21, 0, 0, 0};
  if (*got < head.size() || std::memcmp(head.data(), kVbsp21.data(), head.size()) != 0)
    return util::fail(util::ErrorCode::invalid, kNotMap);
  return {};
}

util::Result<void> copy_bare_map(platform::StreamFile& download, const path& source, const path& extracted,
                                 uint64_t max_bytes) {
  auto size = download.size();
  if (!size) return util::fail(util::ErrorCode::io, kDamagedDownload, size.error().log_text());
  if (*size > max_bytes) return util::fail(util::ErrorCode::too_large, kTooLarge);
  std::error_code ec;
  fs::copy_file(source, extracted, fs::copy_options::overwrite_existing, ec);
  if (ec) return util::fail(util::ErrorCode::io, kUnsaved, ec.message());
  auto copy = platform::StreamFile::open_read(extracted);
  if (!copy) return util::fail(util::ErrorCode::io, kUnsaved, copy.error().log_text());
  if (auto s = copy->sync(); !s) return util::fail(util::ErrorCode::io, kUnsaved, s.error().log_text());
  return {};
}

// Decoding and writing overlap: the caller decodes into one block while a
// writer thread writes the ones before it, hashes them and starts their
// writeback every few MiB, so the flush at the end waits for little and the
// map is never read back for its hash. Without a thread to spare, each block
// is written as it is handed over.
class BlockWriter {
 public:
  explicit BlockWriter(platform::StreamFile& out) : out_(out) {
    for (auto& block : blocks_) block.resize(MAP_BLOCK);
    auto thread = platform::start_thread("mv-map-writer", [this](std::stop_token) { write_behind(); });
    if (thread) thread_ = std::move(*thread);
  }
  ~BlockWriter() { (void)finish(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // The next block to fill, once the writer is done with it; null after a write failure.
  char* free_block() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return filled_ - written_ < kBlocks || failed_; });
    if (failed_) return nullptr;
    return blocks_[filled_ % kBlocks].data();
  }
  // Hands the block from free_block() over with its first n bytes filled.
  void submit(size_t n) {
    if (!thread_.joinable()) {
      if (!write_block(blocks_[filled_ % kBlocks].data(), n)) failed_ = true;
      ++filled_;
      ++written_;
      return;
    }
    {
      std::lock_guard lock(mu_);
      sizes_[filled_ % kBlocks] = n;
      ++filled_;
    }
    cv_.notify_all();
  }
  // After finish(): the SHA-256 of everything written.
  std::string digest() { return hash_.final_hex(); }
  // Writes what was handed over, ends the writer and answers the first write failure.
  util::Result<void> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    return error_;
  }

 private:
  static constexpr size_t kBlocks = 4;
  static constexpr uint64_t kWritebackStep = 8 * MAP_BLOCK;

  void write_behind() {
    for (;;) {
      uint64_t index = 0;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return filled_ > written_ || done_; });
        if (filled_ == written_) return;
        index = written_;
      }
      const bool ok = write_block(blocks_[index % kBlocks].data(), sizes_[index % kBlocks]);
      {
        std::lock_guard lock(mu_);
        ++written_;
        if (!ok) failed_ = true;
      }
      cv_.notify_all();
      if (!ok) return;
    }
  }

  bool write_block(const char* data, size_t n) {
    if (!error_) return false;
    if (auto w = out_.write(std::string_view(data, n)); !w) {
      error_ = util::fail(w.error());
      return false;
    }
    hash_.update(std::string_view(data, n));
    offset_ += n;
    if (offset_ - synced_ >= kWritebackStep) {
      out_.start_writeback(synced_, offset_ - synced_);
      synced_ = offset_;
    }
    return true;
  }

  platform::StreamFile& out_;
  std::array<std::vector<char>, kBlocks> blocks_;
  std::array<size_t, kBlocks> sizes_{};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t filled_ = 0;   // blocks handed over; under mu_
  uint64_t written_ = 0;  // blocks the writer is done with; under mu_
  bool failed_ = false;   // under mu_
  bool done_ = false;     // under mu_
  // The writer's own: read by the caller only after the join.
  util::Result<void> error_;
  util::Sha256 hash_;
  uint64_t offset_ = 0;
  uint64_t synced_ = 0;
  std::jthread thread_;  // last: it starts once everything it uses exists
};

}  // namespace

util::Result<uint64_t> copy_decoded_map(const DecodedReader& read, const path& target, uint64_t max_bytes) {
  return MAVREN_TRY(copy_decoded_map_hashed(read, target, max_bytes)).size;
}

util::Result<MapHash> copy_decoded_map_hashed(const DecodedReader& read, const path& target,
                                              uint64_t max_bytes) {
  auto out = platform::StreamFile::create(target);
  if (!out) return util::fail(util::ErrorCode::io, kUnsaved, out.error().log_text());
  uint64_t total = 0;
  util::Result<void> read_end;  // a read failure or the size limit, reported after the writes before it
  std::string digest;
  {
    BlockWriter writer(*out);
    for (;;) {
      char* block = writer.free_block();
      if (!block) break;  // a write failed
      auto got = read(block, MAP_BLOCK);
      if (!got) {
        read_end = util::fail(util::ErrorCode::io, kDamagedArchive, got.error().log_text());
        break;
      }
      if (*got == 0) break;
      total += *got;
      if (total > max_bytes) {
        read_end = util::fail(util::ErrorCode::too_large, kTooLarge);
        break;
      }
      writer.submit(*got);
    }
    // Blocks handed over before a read failure are written first, as they
    // would be one after the other; their failure is the one reported.
    if (auto w = writer.finish(); !w) return util::fail(util::ErrorCode::io, kUnsaved, w.error().log_text());
    digest = writer.digest();
  }
  MAVREN_TRY(std::move(read_end));
  if (auto s = out->sync(); !s) return util::fail(util::ErrorCode::io, kUnsaved, s.error().log_text());
  if (auto c = out->close(); !c) return util::fail(util::ErrorCode::io, kUnsaved, c.error().log_text());
  return MapHash{std::move(digest), total};
}

namespace {

// Decodes blocks in parallel where there are cores for it; where that reader
// gives up (a damaged stream, or one it cannot split with certainty), the
// stream is decoded again from its start by the serial decoder, whose answer
// (and sentence) then holds. Errors of the copy itself (writing, the size
// limit) hold either way: the bytes before them are the same in both.
util::Result<MapHash> extract_bzip2_map(const path& download, const path& extracted, uint64_t max_bytes) {
  if (const unsigned cores = platform::usable_cores(); cores >= 2) {
    detail::Bzip2Blocks blocks(download, std::min(cores, kMaxBzip2Workers));
    auto done = copy_decoded_map_hashed([&](char* out, size_t n) { return blocks.read(out, n); }, extracted,
                                        max_bytes);
    if (done || !blocks.gave_up()) return done;
  }
  auto file = platform::StreamFile::open_read(download);
  if (!file) return util::fail(util::ErrorCode::not_found, kMissing, file.error().log_text());
  Bzip2Reader reader(std::move(*file));
  return copy_decoded_map_hashed([&](char* out, size_t n) { return reader.read(out, n); }, extracted,
                                 max_bytes);
}

}  // namespace

util::Result<ExtractedMap> extract_map(const path& download, const path& extracted, uint64_t max_bytes) {
  auto file = platform::StreamFile::open_read(download);
  if (!file) return util::fail(util::ErrorCode::not_found, kMissing, file.error().log_text());
  std::array<unsigned char, 4> magic{};
  auto got = read_full(*file, reinterpret_cast<char*>(magic.data()), magic.size());
  if (!got || *got < magic.size()) return util::fail(util::ErrorCode::invalid, kDamagedDownload);

  ExtractedMap result;
  if (magic == std::array<unsigned char, 4>{0x50, 0x4B, 0x03, 0x04}) {
    result = MAVREN_TRY(extract_zip_map(download, extracted, max_bytes));
  } else if (magic == std::array<unsigned char, 4>{0x34, 0x12, 0xAA, 0x55}) {
    return util::fail(util::ErrorCode::refused, "This map is CS2 only");
  } else if (std::memcmp(magic.data(), "VBSP", 4) == 0) {
    MAVREN_TRY(copy_bare_map(*file, download, extracted, max_bytes));
  } else if (std::memcmp(magic.data(), "BZh", 3) == 0) {
    result.hash = MAVREN_TRY(extract_bzip2_map(download, extracted, max_bytes));
  } else {
    return util::fail(util::ErrorCode::invalid, kNotMap);
  }
  MAVREN_TRY(check_vbsp(extracted));
  return result;
}

util::Result<std::optional<std::string>> extract_map_download(const path& download, const path& extracted,
                                                              uint64_t max_bytes) {
  return MAVREN_TRY(extract_map(download, extracted, max_bytes)).name;
}

}  // namespace workshop
