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
  ASSERT_TRUE(platform::append_to_regular_file(log, std::string("sec\0nd\n", 7)));
  EXPECT_EQ(testsupport::read_whole_file(log), std::string("first\nsec\0nd\n", 13));
  EXPECT_EQ(platform::read_regular_file_tail(log, 4), std::string("nd\n").insert(0, 1, '\0'));
  EXPECT_EQ(platform::read_regular_file_tail(log, 1000), std::string("first\nsec\0nd\n", 13));
  EXPECT_EQ(platform::read_regular_file_tail(log, 0), "");
  EXPECT_EQ(platform::read_regular_file_tail(dir.path() / "missing", 10), "");
  EXPECT_EQ(platform::read_regular_file_tail(dir.path(), 10), "");
  EXPECT_FALSE(platform::append_to_regular_file(dir.path(), "x"));
  EXPECT_FALSE(platform::append_to_regular_file(dir.path() / "no" / "such", "x"));
}

TEST(PlainFile, CreateNewFileIsOneStep) {
  testsupport::TempDir dir;
  EXPECT_TRUE(platform::create_new_file(dir.path() / "marker"));
  EXPECT_FALSE(platform::create_new_file(dir.path() / "marker"));
  EXPECT_FALSE(platform::create_new_file(dir.path()));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "marker"));
  EXPECT_EQ(fs::file_size(dir.path() / "marker"), 0u);
}

TEST(PlainFile, PiecesComeInOrderWithinTheBounds) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "map.bsp";
  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::ofstream(file, std::ios::binary) << bytes;

  std::string got;
  size_t pieces = 0;
  auto all = platform::read_regular_file_pieces(file, {.max_size = 10000, .piece_size = 4096},
                                                [&](std::string_view p) {
                                                  EXPECT_LE(p.size(), 4096u);
                                                  got.append(p);
                                                  ++pieces;
                                                  return true;
                                                });
  ASSERT_TRUE(all) << all.error().log_text();
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(pieces, 3u);

  size_t taken = 0;
  ASSERT_TRUE(
      platform::read_regular_file_pieces(file, {.max_size = 10000, .piece_size = 100}, [&](std::string_view) {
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

}  // namespace
