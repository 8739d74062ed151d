// Folders below the game folder reached without a link: made when missing,
// refused when a part is a link or a file, and held so that a link planted
// after the walk cannot carry a write elsewhere.
#include "platform/anchored_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool empty_folder(const fs::path& folder) {
  return fs::is_empty(folder);
}

TEST(AnchoredFolder, MakesItsPartsAndWritesThroughTheOpenedFolder) {
  testsupport::TempDir root;
  auto folder = platform::AnchoredFolder::open(root.path(), {"csgo", "cfg"}, true);
  ASSERT_TRUE(folder) << folder.error().log_text();
  write(folder->entry("x.txt"), "ok");
  EXPECT_EQ(testsupport::read_whole_file(root.path() / "csgo" / "cfg" / "x.txt"), "ok");
  fs::rename(folder->entry("x.txt"), folder->entry("y.txt"));
  EXPECT_TRUE(fs::exists(root.path() / "csgo" / "cfg" / "y.txt"));
  // The root alone, and a missing part without `create`.
  EXPECT_TRUE(platform::AnchoredFolder::open(root.path(), {}, false));
  auto missing = platform::AnchoredFolder::open(root.path(), {"csgo", "none"}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
  EXPECT_FALSE(fs::exists(root.path() / "csgo" / "none"));
  for (const std::string bad : {"..", ".", "", "a/b"})
    EXPECT_FALSE(platform::AnchoredFolder::open(root.path(), {bad}, true)) << bad;
}

TEST(AnchoredFolder, ALinkOrAFileInAnyPartIsRefused) {
  testsupport::TempDir root, elsewhere;
  fs::create_directories(root.path() / "csgo");
  fs::create_directory_symlink(elsewhere.path(), root.path() / "csgo" / "cfg");
  write(root.path() / "maps", "a file where a folder goes");
  for (const auto& parts : std::vector<std::vector<std::string>>{
           {"csgo", "cfg"}, {"csgo", "cfg", "deeper"}, {"maps"}, {"maps", "x"}}) {
    auto folder = platform::AnchoredFolder::open(root.path(), parts, true);
    ASSERT_FALSE(folder) << parts.back();
    EXPECT_EQ(folder.error().code, util::ErrorCode::refused) << folder.error().log_text();
  }
  EXPECT_TRUE(empty_folder(elsewhere.path()));
}

TEST(AnchoredFolder, ALinkPlantedAfterTheWalkChangesNothing) {
  testsupport::TempDir root, elsewhere;
  auto folder = platform::AnchoredFolder::open(root.path(), {"csgo", "cfg"}, true);
  ASSERT_TRUE(folder) << folder.error().log_text();
  // Between the check and the write, csgo becomes a link to a look-alike.
  fs::rename(root.path() / "csgo", root.path() / "csgo-moved");
  fs::create_directories(elsewhere.path() / "cfg");
  fs::create_directory_symlink(elsewhere.path(), root.path() / "csgo");
  write(folder->entry("x.txt"), "ours");
  EXPECT_TRUE(empty_folder(elsewhere.path() / "cfg"));
  EXPECT_EQ(testsupport::read_whole_file(root.path() / "csgo-moved" / "cfg" / "x.txt"), "ours");
}

}  // namespace
