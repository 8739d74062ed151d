// Whole-file replacement and reads as both systems do them (atomic_file_test.cpp
// holds the POSIX-only cases: modes, descriptor limits, read-only folders).
#include "platform/os_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/atomic_file.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(OsFile, ReplaceFileCreatesAndReplacesWholly) {
  testsupport::TempDir dir;
  const auto target = dir.path() / "font.ttf";
  // The explicit length keeps the zero byte, where a plain literal would end after "a". The CR LF
  // pair would show any newline translation, and 0xff is not valid UTF-8.
  const std::string binary("a\0b\xff\r\n", 6);
  ASSERT_TRUE(platform::replace_file(target, binary));
  EXPECT_EQ(testsupport::read_whole_file(target), binary);
  ASSERT_TRUE(platform::replace_file(target, "second"));
  EXPECT_EQ(testsupport::read_whole_file(target), "second");
  // Empty content is a valid replacement: the file stays, with no bytes.
  ASSERT_TRUE(platform::write_file_atomic(target, ""));
  EXPECT_EQ(testsupport::read_whole_file(target), "");
  // No temporary may remain beside the target after three replacements.
  EXPECT_EQ(testsupport::file_names_in(dir.path()), std::vector<std::string>{"font.ttf"});
  // An empty file reads as an empty string, which is distinct from the error a missing file gives.
  EXPECT_EQ(platform::read_file(target), "");
}

TEST(OsFile, FailedReplacementsLeaveEverythingAsItWas) {
  testsupport::TempDir dir;
  // The parent folder does not exist, and a replacement does not create it.
  auto orphan = platform::replace_file(dir.path() / "missing" / "file", "x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, util::ErrorCode::io);
  // The message must carry the system's own error number, so a log tells why the write failed.
  EXPECT_NE(orphan.error().message.find("(os error "), std::string::npos) << orphan.error().message;
  fs::create_directory(dir.path() / "folder");
  testsupport::write_file(dir.path() / "folder" / "inside", "keep");
  // A folder in the target's place is an error for both functions; its content must survive and no
  // temporary may stay behind.
  EXPECT_FALSE(platform::replace_file(dir.path() / "folder", "x"));
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "folder", "x"));
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "folder" / "inside"), "keep");
  EXPECT_EQ(testsupport::file_names_in(dir.path()), std::vector<std::string>{"folder"});
  // Appending an empty component leaves a path that ends in a separator, so it has no file name to
  // replace.
  EXPECT_FALSE(platform::replace_file(dir.path() / "", "x"));
}

TEST(OsFile, ReadRegularFileKeepsItsBounds) {
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "ten", "0123456789");
  // The bound is inclusive: ten bytes pass with a limit of 10 and are too large with a limit of 9.
  EXPECT_EQ(platform::read_regular_file(dir.path() / "ten", 10), "0123456789");
  auto big = platform::read_regular_file(dir.path() / "ten", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, util::ErrorCode::too_large);
  auto missing = platform::read_regular_file(dir.path() / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
  EXPECT_NE(missing.error().message.find("(os error "), std::string::npos) << missing.error().message;
  // A folder exists but is no regular file, so it gets its own code, apart from a missing path.
  auto folder = platform::read_regular_file(dir.path(), 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, util::ErrorCode::refused);
  EXPECT_FALSE(platform::read_file(dir.path() / "none"));
}

TEST(OsFile, StaleTemporariesGoAndNothingElse) {
  testsupport::TempDir dir;
  const auto target = dir.path() / "settings.json";
  testsupport::write_file(target, "keep");
  // The shape that counts as a temporary of this target: a dot, the target's name, ".tmp-" and
  // sixteen hex digits.
  const std::string temporary = ".settings.json.tmp-0123456789abcdef";
  // Each name breaks the shape in one place: "g" is no hex digit, four digits are too few, the
  // target is another file, or the leading dot is absent.
  const std::vector<std::string> others = {".settings.json.tmp-0123456789abcdeg", ".settings.json.tmp-0123",
                                           ".other.json.tmp-0123456789abcdef",
                                           "settings.json.tmp-0123456789abcdef"};
  testsupport::write_file(dir.path() / temporary, "half");
  for (const auto& name : others) testsupport::write_file(dir.path() / name, "x");
  // Too young for a minute's bound.
  EXPECT_EQ(platform::remove_stale_temporaries(target, std::chrono::seconds(60)), 0u);
  // With an age bound of zero even a file written just now is stale. The result counts the files
  // removed, here one of the five that look alike.
  EXPECT_EQ(platform::remove_stale_temporaries(target, std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / temporary));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_EQ(testsupport::read_whole_file(target), "keep");
}

}  // namespace
