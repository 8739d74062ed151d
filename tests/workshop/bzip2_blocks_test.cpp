// The parallel bzip2 decoder on real streams made here by libbz2: several
// blocks at odd bit offsets, a block mark planted inside every block's data,
// a damaged block CRC, a damaged stream CRC, more than 1 GiB decoded, data
// after the first stream, a cut stream. The reader must hand out exactly what
// libbz2 decodes or give up; the extraction then answers what the serial
// decoder answers, with the hash of what it wrote.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/zip_builder.h"
#include "util/sha256.h"
#include "workshop/bzip2_blocks.h"
#include "workshop/workshop.h"

namespace fs = std::filesystem;
using testsupport::read_whole_file;
using testsupport::write_file;

namespace {

constexpr uint64_t kBlockMark = 0x314159265359;
constexpr uint64_t kEndMark = 0x177245385090;

std::string compress(const std::string& data, int level) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), level, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

uint64_t bits_at(const std::string& s, uint64_t bit, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t b = bit + static_cast<uint64_t>(i);
    v = (v << 1) | ((static_cast<unsigned char>(s[b / 8]) >> (7 - b % 8)) & 1);
  }
  return v;
}

void flip_bit(std::string& s, uint64_t bit) {
  s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
}

// Every bit offset where `mark` lies, found one bit at a time.
std::vector<uint64_t> marks(const std::string& s, uint64_t mark) {
  std::vector<uint64_t> at;
  for (uint64_t b = 0; b + 48 <= s.size() * 8; ++b)
    if (bits_at(s, b, 48) == mark) at.push_back(b);
  return at;
}

// Bytes without runs (the first stage of bzip2 leaves them as they are),
// drawn from `alphabet`.
std::string runless(size_t n, const std::vector<unsigned char>& alphabet, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const char c = static_cast<char>(alphabet[random() % alphabet.size()]);
    if (out.empty() || out.back() != c) out.push_back(c);
  }
  return out;
}

std::vector<unsigned char> all_bytes() {
  std::vector<unsigned char> a;
  for (int i = 0; i < 256; ++i) a.push_back(static_cast<unsigned char>(i));
  return a;
}

// Each block records which byte values it holds as a bit map in byte order;
// with these values in use, that map reads as the block mark.
std::vector<unsigned char> alphabet_spelling_a_mark() {
  std::vector<unsigned char> a;
  for (int i = 0; i < 48; ++i)
    if ((kBlockMark >> (47 - i)) & 1) a.push_back(static_cast<unsigned char>(i));
  for (int i = 48; i < 256; ++i) a.push_back(static_cast<unsigned char>(i));
  return a;
}

struct Decoded {
  std::string bytes;
  bool gave_up = false;
};

Decoded decode_in_parallel(const fs::path& file, unsigned workers) {
  workshop::detail::Bzip2Blocks blocks(file, workers);
  Decoded d;
  std::vector<char> buf(workshop::MAP_BLOCK);
  for (;;) {
    auto got = blocks.read(buf.data(), buf.size());
    if (!got) {
      EXPECT_TRUE(blocks.gave_up()) << got.error().log_text();
      d.gave_up = true;
      return d;
    }
    if (*got == 0) return d;
    d.bytes.append(buf.data(), *got);
  }
}

std::string map_bytes(size_t n, uint64_t seed) {
  // A VBSP 21 header, then text and noise: compressible, several blocks at level 1.
  std::string s = std::string("VBSP\x15\0\0\0", 8);
  std::mt19937_64 random(seed);
  const char* words[] = {"worldspawn ", "prop_static ", "models/props/", "light_spot ", "origin "};
  while (s.size() < n) {
    const uint64_t r = random();
    if (r % 3 == 0)
      s += words[(r >> 8) % 5];
    else
      for (int k = 0; k < 6; ++k) s.push_back(static_cast<char>(r >> (8 * k)));
  }
  s.resize(n);
  return s;
}

class Bzip2Blocks : public ::testing::Test {
 protected:
  fs::path download() const { return dir_.path() / ".mavren-download"; }
  fs::path extracted() const { return dir_.path() / ".mavren-extracted"; }
  testsupport::TempDir dir_;
};

TEST_F(Bzip2Blocks, SoundStreamsDecodeInOrder) {
  const std::string data = map_bytes(3 * 1024 * 1024 + 12345, 1);
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  const std::string level1 = compress(data, 1);
  const std::string other = compress("another stream", 9);
  const Case cases[] = {
      {"many blocks", level1, data},
      {"one block", compress(data.substr(0, 50000), 9), data.substr(0, 50000)},
      {"data after the first stream, with marks in it",
       level1 + "garbage" + std::string("\x31\x41\x59\x26\x53\x59", 6) + other, data},
      {"a second whole stream after the first", level1 + other, data},
  };
  ASSERT_GT(marks(level1, kBlockMark).size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(download(), c.stream);
    for (unsigned workers : {1u, 3u, 8u}) {
      const Decoded d = decode_in_parallel(download(), workers);
      EXPECT_FALSE(d.gave_up);
      EXPECT_TRUE(d.bytes == c.want) << workers << " workers: " << d.bytes.size() << " bytes";
    }
    auto r = workshop::extract_map(download(), extracted());
    ASSERT_TRUE(r) << r.error().log_text();
    ASSERT_TRUE(r->hash);
    EXPECT_EQ(r->hash->sha256, util::sha256_hex(c.want));
    EXPECT_EQ(r->hash->size, c.want.size());
    EXPECT_TRUE(read_whole_file(extracted()) == c.want);
  }
}

// A block mark inside a block's data splits the block where it is not one:
// the reader never hands out bytes of such a split, and the extraction's
// output is the stream's true content.
TEST_F(Bzip2Blocks, PlantedMarksNeverCorruptTheOutput) {
  std::string data = std::string("VBSP\x15\0\0\0", 8);
  data += runless(450000, alphabet_spelling_a_mark(), 2);
  const std::string stream = compress(data, 1);
  const auto found = marks(stream, kBlockMark);
  // Each block's mark is followed by its CRC, a flag, the origin pointer and
  // the 16 bits of used ranges, then the planted mark.
  size_t planted = 0;
  for (size_t i = 1; i < found.size(); ++i)
    if (found[i] - found[i - 1] == 48 + 32 + 1 + 24 + 16) ++planted;
  ASSERT_GE(planted, 4u) << found.size() << " marks";

  write_file(download(), stream);
  const Decoded d = decode_in_parallel(download(), 4);
  EXPECT_TRUE(d.gave_up || d.bytes == data);
  auto r = workshop::extract_map(download(), extracted());
  ASSERT_TRUE(r) << r.error().log_text();
  EXPECT_TRUE(read_whole_file(extracted()) == data);
  ASSERT_TRUE(r->hash);
  EXPECT_EQ(r->hash->sha256, util::sha256_hex(data));

  // Runless data of all byte values decodes without a planted mark.
  const std::string plain = runless(450000, all_bytes(), 3);
  write_file(download(), compress(plain, 1));
  EXPECT_TRUE(decode_in_parallel(download(), 4).bytes == plain);
}

TEST_F(Bzip2Blocks, DamageMakesItGiveUpAndTheSerialDecoderAnswer) {
  const std::string data = map_bytes(2 * 1024 * 1024, 4);
  const std::string stream = compress(data, 1);
  const auto blocks = marks(stream, kBlockMark);
  const auto ends = marks(stream, kEndMark);
  ASSERT_GT(blocks.size(), 10u);
  ASSERT_EQ(ends.size(), 1u);
  struct Case {
    const char* name;
    std::string stream;
  };
  std::string block_crc = stream;
  flip_bit(block_crc, blocks[3] + 48 + 5);
  std::string block_data = stream;
  flip_bit(block_data, blocks[5] + 48 + 32 + 200);
  std::string stream_crc = stream;
  flip_bit(stream_crc, ends[0] + 48 + 31);
  const Case cases[] = {
      {"a block's stored CRC", block_crc},
      {"a bit of a block's data", block_data},
      {"the stream's CRC", stream_crc},
      {"cut inside a block", stream.substr(0, stream.size() / 2)},
      {"cut inside the end mark", stream.substr(0, ends[0] / 8 + 3)},
      {"not a stream after its header", std::string("BZh9") + std::string(5000, 'x')},
      {"a block level out of range", std::string("BZh0") + stream.substr(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(download(), c.stream);
    EXPECT_TRUE(decode_in_parallel(download(), 4).gave_up);
    auto r = workshop::extract_map(download(), extracted());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The map archive is damaged");
  }
}

// The same block over and over (33 times 32 MiB of zeros, each block far more
// than a worker holds): more than 1 GiB decoded is refused as it passes the
// bound, whether decoded in parallel or not.
TEST_F(Bzip2Blocks, OverTheBoundAsOutputIsProduced) {
  const std::string one = compress(std::string(32u << 20, '\0'), 9);
  ASSERT_EQ(marks(one, kBlockMark).size(), 1u);
  const auto end = marks(one, kEndMark);
  ASSERT_EQ(end.size(), 1u);
  const uint64_t block_bits = end[0] - 32;
  const uint32_t crc = static_cast<uint32_t>(bits_at(one, 32 + 48, 32));

  std::string stream = one.substr(0, 4);
  uint64_t bit = 32;
  auto put = [&](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, ++bit) {
      if (bit / 8 >= stream.size()) stream.push_back('\0');
      if ((v >> i) & 1) stream[bit / 8] = static_cast<char>(stream[bit / 8] | (0x80 >> (bit % 8)));
    }
  };
  uint32_t combined = 0;
  const int copies = 33;
  for (int i = 0; i < copies; ++i) {
    for (uint64_t b = 0; b < block_bits; ++b) put(bits_at(one, 32 + b, 1), 1);
    combined = ((combined << 1) | (combined >> 31)) ^ crc;
  }
  put(kEndMark, 48);
  put(combined, 32);
  write_file(download(), stream);

  {
    workshop::detail::Bzip2Blocks blocks(download(), 4);
    std::vector<char> buf(workshop::MAP_BLOCK);
    uint64_t total = 0;
    bool zeros = true;
    for (;;) {
      auto got = blocks.read(buf.data(), buf.size());
      ASSERT_TRUE(got) << got.error().log_text();
      if (*got == 0) break;
      zeros = zeros && std::all_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*got),
                                   [](char c) { return c == '\0'; });
      total += *got;
    }
    EXPECT_EQ(total, uint64_t{copies} * (32u << 20));
    EXPECT_TRUE(zeros);
  }
  auto r = workshop::extract_map(download(), extracted());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The map is larger than 1 GiB");
  EXPECT_EQ(fs::file_size(extracted()), workshop::MAX_MAP_BYTES);
  fs::remove(extracted());
}

// Decoded maps come with the hash of what was written; a bare map, copied
// whole, comes without one and is read back by the pipeline.
TEST_F(Bzip2Blocks, DecodedMapsComeWithTheirHash) {
  const std::string data = map_bytes(300000, 5);
  testsupport::ZipEntry entry;
  entry.name = "maps/de_x.bsp";
  entry.data = data;
  entry.method = testsupport::ZipMethod::deflate;
  write_file(download(), testsupport::build_zip({entry}));
  auto zip = workshop::extract_map(download(), extracted());
  ASSERT_TRUE(zip) << zip.error().log_text();
  EXPECT_EQ(zip->name, "de_x");
  ASSERT_TRUE(zip->hash);
  EXPECT_EQ(zip->hash->sha256, util::sha256_hex(data));
  EXPECT_EQ(zip->hash->size, data.size());

  write_file(download(), data);
  auto bare = workshop::extract_map(download(), extracted());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->hash);
  EXPECT_TRUE(read_whole_file(extracted()) == data);
}

}  // namespace
