// "File in use", held from this process: on Linux the stand-in (another open
// description counts as another holder), on Windows the system's own sharing
// rule. The test game holds files from another process in
// tests/support/test_game_itest.cpp.
#include "platform/file_use.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::string_view kInUseCode = "(os error 32)";  // ERROR_SHARING_VIOLATION
#else
constexpr std::string_view kInUseText = "Device or resource busy (os error 16)";
#endif

TEST(FileUse, AFileInUseCannotBeRenamedReplacedOrDeleted) {
  testsupport::TempDir dir;
  const auto game = dir.path() / "client.dll";
  const auto fresh = dir.path() / "client.dll.new";
  testsupport::write_file(game, "old");
  testsupport::write_file(fresh, "new");
  {
    auto held = platform::use_file(game);
    ASSERT_TRUE(held) << held.error().log_text();
    EXPECT_TRUE(platform::file_in_use(game));
    EXPECT_FALSE(platform::file_in_use(fresh));
    // A second holder is kept out, as the game's own handle would keep ours out.
    auto second = platform::use_file(game);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, util::ErrorCode::in_use);

    for (auto result : {platform::rename_file(game, dir.path() / "aside"), platform::rename_file(fresh, game),
                        platform::remove_file(game), platform::remove_tree(dir.path())}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, util::ErrorCode::in_use);
#ifdef _WIN32
      EXPECT_TRUE(result.error().message.ends_with(kInUseCode)) << result.error().message;
#else
      EXPECT_EQ(result.error().message, kInUseText);
#endif
    }
    EXPECT_EQ(testsupport::read_whole_file(game), "old");
    EXPECT_EQ(testsupport::read_whole_file(fresh), "new");
  }
  // Released: the swap goes through.
  EXPECT_FALSE(platform::file_in_use(game));
  ASSERT_TRUE(platform::rename_file(game, dir.path() / "aside"));
  ASSERT_TRUE(platform::rename_file(fresh, game));
  EXPECT_EQ(testsupport::read_whole_file(game), "new");
  ASSERT_TRUE(platform::remove_file(dir.path() / "aside"));
  EXPECT_FALSE(fs::exists(dir.path() / "aside"));
}

TEST(FileUse, MissingEntriesLinksAndFolders) {
  testsupport::TempDir dir;
  const auto missing = dir.path() / "missing";
  EXPECT_FALSE(platform::file_in_use(missing));
  EXPECT_EQ(platform::remove_file(missing).error().code, util::ErrorCode::not_found);
  EXPECT_EQ(platform::rename_file(missing, dir.path() / "x").error().code, util::ErrorCode::not_found);
  EXPECT_EQ(platform::use_file(missing).error().code, util::ErrorCode::not_found);
  EXPECT_TRUE(platform::remove_tree(missing));
  EXPECT_EQ(platform::use_file(dir.path()).error().code, util::ErrorCode::refused);

  // A non-empty folder is not a file: remove_file leaves it.
  fs::create_directories(dir.path() / "full" / "x");
  auto refused = platform::remove_file(dir.path() / "full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, util::ErrorCode::io);
  ASSERT_TRUE(platform::remove_file(dir.path() / "full" / "x"));
  ASSERT_TRUE(platform::remove_file(dir.path() / "full"));

  // A link to a file in use is not itself in use, and removing the tree that
  // holds the link neither follows it nor touches its target.
  const auto outside = dir.path() / "outside.bsp";
  testsupport::write_file(outside, "map");
  auto held = platform::use_file(outside);
  ASSERT_TRUE(held);
  const auto tree = dir.path() / "workshop" / "123";
  fs::create_directories(tree / "sub");
  testsupport::write_file(tree / "sub" / "a.bsp", "a");
  std::error_code link_error;
  fs::create_symlink(outside, tree / "link.bsp", link_error);
  if (!link_error) fs::create_directory_symlink(dir.path(), tree / "up", link_error);
#ifdef _WIN32
  if (link_error)
    GTEST_SKIP()
        << "symbolic links cannot be made here (Wine does not make them; Windows asks for a privilege "
           "or developer mode): "
        << link_error.message();
#endif
  ASSERT_FALSE(link_error) << link_error.message();
  EXPECT_FALSE(platform::file_in_use(tree / "link.bsp"));
  ASSERT_TRUE(platform::remove_tree(dir.path() / "workshop"));
  EXPECT_FALSE(fs::exists(dir.path() / "workshop"));
  EXPECT_EQ(testsupport::read_whole_file(outside), "map");
}

TEST(FileUse, OnlyTheHolderBlocksAndMovingTheHoldKeepsIt) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "f";
  testsupport::write_file(file, "x");
  platform::FileInUse kept;
  EXPECT_FALSE(kept.held());
  {
    auto held = platform::use_file(file);
    ASSERT_TRUE(held);
    kept = std::move(*held);
  }
  EXPECT_TRUE(kept.held());
  EXPECT_TRUE(platform::file_in_use(file));
  kept = platform::FileInUse();
  EXPECT_FALSE(platform::file_in_use(file));
  // Probing leaves no lock behind.
  auto again = platform::use_file(file);
  ASSERT_TRUE(again);
}

}  // namespace
