// A Steam installation whose game is the test game: the Steam folder with the
// active account, one game folder with the game-coordinator files, csgo.exe
// the test game (test_game.h), and the registry stand-in pointing at it. For
// tests that start the game through the launcher's own code.
//
// A plain object for the test's thread; throws when it cannot be built.
#pragma once

#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/steam_folder.h"

namespace testsupport {

inline constexpr const char* kTestSteamId = "76561198000000001";

class TestGameInstall {
 public:
  // `registry_dir`: the registry stand-in's folder of the launcher under test.
  explicit TestGameInstall(const std::filesystem::path& registry_dir,
                           const std::string& steam_id = kTestSteamId);

  const SteamFolder& steam() const { return steam_; }
  // The game folder (holding csgo.exe, csgo/ and csgo_gc/).
  std::filesystem::path folder() const { return steam_.game("", "csgo legacy"); }
  std::filesystem::path exe() const { return folder() / "csgo.exe"; }
  // A scratch folder beside the installation (records, go-files).
  std::filesystem::path scratch() const { return root_.path() / "scratch"; }

 private:
  TempDir root_;
  SteamFolder steam_;
};

}  // namespace testsupport
