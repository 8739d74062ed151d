/*
 * Checks files meant for their owner alone: one written and read at chosen offsets, and one
 * replaced whole by an atomic write. Creating the first kind must fail if anything has the name
 * already, while the atomic write may replace an existing file but must not take over its
 * permissions. Mode bits are checked only where POSIX modes exist; the content checks run on every
 * system.
 */
#include "platform/private_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>

#include "platform/atomic_file.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(PrivateFile, WritesAndReadsAtOffsets) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "capture.dmp";
  auto file = platform::PrivateFile::create_new(path);
  ASSERT_TRUE(file) << file.error().log_text();
  ASSERT_TRUE(file->write_at(0, "MDMP"));
  // Starts past the end, leaving bytes 4 to 9 unwritten. Its five bytes end at offset 15, which is
  // the size checked below.
  ASSERT_TRUE(file->write_at(10, std::string("\0tail", 5)));
  // Goes back and overwrites in place: "MDMP" becomes "MDXY" and the size does not change.
  ASSERT_TRUE(file->write_at(2, "XY"));
  ASSERT_TRUE(file->flush());
  EXPECT_EQ(file->size(), 15u);
  // Filled with 0xAA so that zeros found later must have come from the file.
  std::vector<uint8_t> buf(20, 0xAA);
  auto n = file->read_at(0, buf);
  ASSERT_TRUE(n);
  // The buffer has room for 20 bytes, but a read ends at the end of the file and reports 15.
  ASSERT_EQ(*n, 15u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "MDXY");
  EXPECT_EQ(buf[5], 0u);  // the gap reads as zeros
  EXPECT_EQ(std::string(buf.begin() + 11, buf.begin() + 15), "tail");
  // Reading past the end is a success with no bytes, not an error.
  EXPECT_EQ(file->read_at(100, buf), 0u);  // past the end
  file->close();
  // A closed file refuses writes instead of reopening itself.
  EXPECT_FALSE(file->write_at(0, "x"));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).substr(0, 4), "MDXY");
}

TEST(PrivateFile, RefusesAnythingAlreadyThere) {
  testsupport::TempDir dir;
  { std::ofstream(dir.path() / "taken") << "keep"; }
  auto file = platform::PrivateFile::create_new(dir.path() / "taken");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("(os error "), std::string::npos) << file.error().message;
  // A folder in the way is refused like a file.
  EXPECT_FALSE(platform::PrivateFile::create_new(dir.path()));
  // The failed creation must not have emptied the file that was there.
  std::ifstream in(dir.path() / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST(PrivateFile, AFolderCanBeRestrictedToItsOwner) {
  testsupport::TempDir dir;
  fs::create_directory(dir.path() / "captures");
  EXPECT_TRUE(platform::restrict_folder_to_owner(dir.path() / "captures"));
  // Still ours to use.
  EXPECT_TRUE(platform::PrivateFile::create_new(dir.path() / "captures" / "a"));
  EXPECT_FALSE(platform::restrict_folder_to_owner(dir.path() / "missing"));
}

// A secret written whole: private from its first byte and after the move,
// whatever the file it replaces allowed.
TEST(PrivateFile, AtomicWriteIsPrivateWhateverItReplaces) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "session.txt";
  { std::ofstream(path) << "old"; }
#ifndef _WIN32
  ::chmod(path.c_str(), 0666);
#endif
  ASSERT_TRUE(platform::write_private_file_atomic(path, "secret\n"));
  {
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret\n");
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits and the set-id and sticky bits, so 0600 means that none of
  // those is set either. The old file was 0666.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  // A new file too, and no temporary is left beside it.
  ASSERT_TRUE(platform::write_private_file_atomic(dir.path() / "fresh.txt", "x"));
#ifndef _WIN32
  ASSERT_EQ(::stat((dir.path() / "fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
#endif
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Just session.txt and fresh.txt; a third entry would be a temporary left behind.
  EXPECT_EQ(entries, 2u);
  EXPECT_FALSE(platform::write_private_file_atomic(dir.path() / "missing" / "x", "x"));
}

}  // namespace
