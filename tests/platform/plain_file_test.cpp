/*
 * Checks appending, tail reads, creation and piecewise reads of regular files. The piecewise
 * reader hands the content to a callback in order, and the callback's return value decides whether
 * reading goes on. Refusals such as a file over the limit must come before the first callback, so
 * a caller never handles part of a file that is then turned down. The reader's buffer is shared by
 * calls on one thread, which is why sizes are mixed and reads are nested here.
 */
#include "platform/plain_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(PlainFile, AppendsAndReadsTheTail) {
  testsupport::TempDir dir;
  const auto log = dir.path() / "launcher.log";
  ASSERT_TRUE(platform::append_to_regular_file(log, "first\n"));
  // Seven bytes with a zero in the middle: the text must be written by its length, not up to the
  // first zero.
  ASSERT_TRUE(platform::append_to_regular_file(log, std::string("sec\0nd\n", 7)));
  EXPECT_EQ(testsupport::read_whole_file(log), std::string("first\nsec\0nd\n", 13));
  // The last four of the 13 bytes are the zero, "n", "d" and the newline. The zero is inserted
  // separately because a plain literal starting with it would be empty.
  EXPECT_EQ(platform::read_regular_file_tail(log, 4), std::string("nd\n").insert(0, 1, '\0'));
  // Asking for more than the file holds returns the whole file.
  EXPECT_EQ(platform::read_regular_file_tail(log, 1000), std::string("first\nsec\0nd\n", 13));
  EXPECT_EQ(platform::read_regular_file_tail(log, 0), "");
  // For a tail read, a missing file or a folder is simply empty, whereas appending to a folder
  // below is an error.
  EXPECT_EQ(platform::read_regular_file_tail(dir.path() / "missing", 10), "");
  EXPECT_EQ(platform::read_regular_file_tail(dir.path(), 10), "");
  EXPECT_FALSE(platform::append_to_regular_file(dir.path(), "x"));
  // Appending creates a missing file but not its missing parent folder.
  EXPECT_FALSE(platform::append_to_regular_file(dir.path() / "no" / "such", "x"));
}

TEST(PlainFile, CreateNewFileIsOneStep) {
  testsupport::TempDir dir;
  EXPECT_TRUE(platform::create_new_file(dir.path() / "marker"));
  // The second call fails because the file exists, so of several callers just one can be told that
  // it made the marker.
  EXPECT_FALSE(platform::create_new_file(dir.path() / "marker"));
  EXPECT_FALSE(platform::create_new_file(dir.path()));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(fs::file_size(dir.path() / "marker"), 0u);
}

TEST(PlainFile, PiecesComeInOrderWithinTheBounds) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "map.bsp";
  std::string bytes(10000, '\0');
  // The cast keeps the low eight bits. Neighbouring bytes differ by 31, so a dropped or shifted
  // byte shows in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::ofstream(file, std::ios::binary) << bytes;

  std::string got;
  size_t pieces = 0;
  // The file is exactly as large as max_size, which is still allowed.
  auto all = platform::read_regular_file_pieces(file, {.max_size = 10000, .piece_size = 4096},
                                                [&](std::string_view p) {
                                                  EXPECT_LE(p.size(), 4096u);
                                                  got.append(p);
                                                  ++pieces;
                                                  return true;
                                                });
  ASSERT_TRUE(all) << all.error().log_text();
  EXPECT_EQ(got, bytes);
  // 10000 bytes in pieces of 4096 come as 4096, 4096 and 1808.
  EXPECT_EQ(pieces, 3u);

  size_t taken = 0;
  // Stopping early is the caller's choice and not a failure, so the result is still a success.
  ASSERT_TRUE(
      platform::read_regular_file_pieces(file, {.max_size = 10000, .piece_size = 100}, [&](std::string_view) {
        // The first call compares 1 < 2 and goes on; the second compares 2 < 2 and stops, with
        // 9800 bytes left unread.
        return ++taken < 2;  // stop after the second piece
      }));
  EXPECT_EQ(taken, 2u);

  const struct {
    fs::path path;
    uint64_t max;
    util::ErrorCode code;
  } refusals[] = {
      {file, 9999, util::ErrorCode::too_large},
      {dir.path() / "missing", 10000, util::ErrorCode::not_found},
      {dir.path(), 10000, util::ErrorCode::refused},
  };
  for (const auto& r : refusals) {
    // Stays false when the refusal comes before any piece is handed out.
    bool called = false;
    auto result = platform::read_regular_file_pieces(r.path, {.max_size = r.max}, [&](std::string_view) {
      called = true;
      return true;
    });
    ASSERT_FALSE(result) << r.path.string();
    EXPECT_EQ(result.error().code, r.code) << r.path.string();
    EXPECT_FALSE(called);
  }
}

// The read buffer is kept per thread between calls: files of every size
// around its bounds come whole and in order one after the other, a read made
// from inside another's piece callback does not disturb the outer one, and
// the identity handed out is the opened file's.
TEST(PlainFile, KeptBufferServesFilesOfAnySizeAndNestedReads) {
  testsupport::TempDir dir;
  // The seed shifts every byte, so bytes left in the buffer by an earlier file do not pass for
  // this one's.
  auto content = [](size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + static_cast<size_t>(seed));
    return s;
  };
  auto read_all = [](const fs::path& p, size_t piece) {
    std::string got;
    // The 16 MiB limit is far above the largest file used here, so size refusals play no part.
    auto r = platform::read_regular_file_pieces(p, {.max_size = 1 << 24, .piece_size = piece},
                                                [&](std::string_view v) {
                                                  EXPECT_LE(v.size(), piece);
                                                  got.append(v);
                                                  return true;
                                                });
    EXPECT_TRUE(r);
    return got;
  };
  const size_t piece = 65536;
  int seed = 0;
  // Sizes sit on, just below and just above 4096 and the piece size. The order matters: 1000
  // follows 4097, and 10 follows 196625, so a short file comes right after a longer one and
  // leftovers would show.
  for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1000}, piece - 1,
                   piece, piece + 1, 3 * piece + 17, size_t{10}}) {
    const auto file = dir.path() / ("f" + std::to_string(n));
    const std::string bytes = content(n, ++seed);
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(read_all(file, piece), bytes) << n << " bytes";
  }

  const auto outer = dir.path() / "outer";
  const auto inner = dir.path() / "inner";
  // 12293 bytes make three full pieces and one of 5, so the inner file is read again between the
  // outer pieces.
  const std::string outer_bytes = content(3 * 4096 + 5, 7);
  const std::string inner_bytes = content(2 * 4096 + 9, 9);
  std::ofstream(outer, std::ios::binary) << outer_bytes;
  std::ofstream(inner, std::ios::binary) << inner_bytes;
  std::string got;
  platform::FileIdentity id;
  ASSERT_TRUE(platform::read_regular_file_pieces(
      outer, {.max_size = 1 << 20, .piece_size = 4096, .identity = &id}, [&](std::string_view v) {
        got.append(v);
        // Uses the reader while the outer call is still running on this thread; the bytes of `v`
        // are appended first, and the outer pieces that follow must be intact.
        EXPECT_EQ(read_all(inner, 4096), inner_bytes);
        return true;
      }));
  EXPECT_EQ(got, outer_bytes);
  EXPECT_EQ(id.size, outer_bytes.size());
  // The identity filled in during the read equals the one looked up by path, so a caller can tell
  // whether a path still names the file it read.
  EXPECT_EQ(platform::regular_file_identity(outer, true), id);
  EXPECT_NE(platform::regular_file_identity(inner, true), id);
  // A folder or a missing path has no identity to give.
  EXPECT_FALSE(platform::regular_file_identity(dir.path(), true));
  EXPECT_FALSE(platform::regular_file_identity(dir.path() / "missing", true));
}

}  // namespace
