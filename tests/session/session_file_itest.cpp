// The session file is removed from the game folder the search finds (the
// saved folder first, then the Steam libraries), at start-up and at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/headless_launcher.h"
#include "support/steam_folder.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;

namespace {

size_t count_in_log(const HeadlessLauncher& launcher, const std::string& message) {
  std::ifstream in(launcher.log_dir() / "launcher.log");
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.size() > 20 && line.ends_with(" INFO " + message)) ++n;
  return n;
}

TEST(SessionFile, RemovedFromTheSteamLibraryGameAtStartAndExit) {
  TempDir root;
  SteamFolder steam(root.path(),
                    {.libraries = {{.games = {{.folder = "csgo legacy", .dirs = {"csgo_gc"}}}}}});
  const auto file = steam.game("", "csgo legacy") / "csgo_gc" / "mavren_session.txt";
  // The registry stand-in lives beside the launcher's roaming folder.
  const std::string hive = R"({"Software\\Valve\\Steam":{"SteamPath":{"type":"REG_SZ","data":)" +
                           util::Json(steam.steam_dir().string()).dump() + "}}}";
  // With the file go the temporaries that killed writes of it left.
  const auto temporary = file.parent_path() / ".mavren_session.txt.tmp-00112233445566ff";
  write_file(file, "token=old\n");
  write_file(temporary, "token=killed\n");
  HeadlessLauncher launcher({.roaming_files = {{"../mavren-registry/HKEY_CURRENT_USER.json", hive}}});
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(count_in_log(launcher, "removed the game session file"), 1u);

  write_file(file, "token=new\n");
  write_file(temporary, "token=killed\n");
  launcher.stop();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(count_in_log(launcher, "removed the game session file"), 2u);
}

TEST(SessionFile, NothingToRemoveLogsNothing) {
  TempDir root;
  SteamFolder steam(root.path(), {.libraries = {{.games = {{.folder = "csgo legacy"}}}}});
  const std::string hive = R"({"Software\\Valve\\Steam":{"SteamPath":{"type":"REG_SZ","data":)" +
                           util::Json(steam.steam_dir().string()).dump() + "}}}";
  HeadlessLauncher launcher({.roaming_files = {{"../mavren-registry/HKEY_CURRENT_USER.json", hive}}});
  launcher.stop();
  EXPECT_EQ(count_in_log(launcher, "removed the game session file"), 0u);
}

}  // namespace
