/*
 * Writes a file through StreamFile over older, longer content, reads it back by position and in
 * sequence, then tries paths that cannot be opened as files. The steps of the round trip depend on
 * each other: a sequential read starts where the previous one stopped, so the expected counts
 * change if one is moved.
 */
#include "platform/stream_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(StreamFile, WritesThenReadsPieceByPiece) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "map.bsp";
  { std::ofstream(path, std::ios::binary) << "an older and longer content"; }
  auto out = platform::StreamFile::create(path);
  ASSERT_TRUE(out) << out.error().log_text();
  ASSERT_TRUE(out->write("VBSP"));
  // The explicit length keeps the leading NUL, which would otherwise end the literal and leave
  // nothing to write.
  ASSERT_TRUE(out->write(std::string("\0\r\n", 3)));
  ASSERT_TRUE(out->sync());
  EXPECT_EQ(out->size(), 7u);  // truncated, then written
  ASSERT_TRUE(out->close());
  EXPECT_FALSE(out->is_open());
  EXPECT_TRUE(out->close());  // again: nothing to do

  auto in = platform::StreamFile::open_read(path);
  ASSERT_TRUE(in) << in.error().log_text();
  char buf[16] = {};
  EXPECT_EQ(in->read(buf, 2), 2u);
  EXPECT_EQ(std::string(buf, 2), "VB");
  // A positioned read leaves the position where it was.
  EXPECT_EQ(in->read_at(4, buf, 16), 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("\0\r\n", 3));
  EXPECT_EQ(in->read_at(100, buf, 16), 0u);
  // The file holds 7 bytes and the first read took 2, so 5 remain despite the positioned reads
  // between.
  EXPECT_EQ(in->read(buf, 16), 5u);
  EXPECT_EQ(std::string(buf, 2), "SP");
  EXPECT_EQ(in->read(buf, 16), 0u);  // the end
  ASSERT_TRUE(in->seek(1));
  EXPECT_EQ(in->read(buf, 1), 1u);
  EXPECT_EQ(buf[0], 'B');
}

TEST(StreamFile, RefusesWhatIsNoRegularFile) {
  testsupport::TempDir dir;
  auto missing = platform::StreamFile::open_read(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos) << missing.error().message;
  auto folder = platform::StreamFile::open_read(dir.path());
  ASSERT_FALSE(folder);
  // A folder exists, so it is refused, not reported as not_found.
  EXPECT_EQ(folder.error().code, util::ErrorCode::refused);
  EXPECT_FALSE(platform::StreamFile::create(dir.path()));
  EXPECT_FALSE(platform::StreamFile::create(dir.path() / "no" / "such"));
  platform::StreamFile none;
  EXPECT_FALSE(none.is_open());
}

}  // namespace
