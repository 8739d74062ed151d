#include "support/game_install.h"

#include "support/test_game.h"

// The table names only the fields it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace testsupport {

// steam_ is built inside root_'s folder, which works because root_ is declared, and so
// constructed, first.
TestGameInstall::TestGameInstall(const std::filesystem::path& registry_dir, const std::string& steam_id)
    : steam_(root_.path(),
             {.libraries =
                  {{.games = {{.folder = "csgo legacy", .dll = Marker::install_gc, .dirs = {"csgo/cfg"}}}}},
              .accounts = {{steam_id, "1"}}}) {
  install_test_game(folder());
  std::filesystem::create_directories(scratch());
  write_registry(registry_dir, {{platform::Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath",
                                 reg_sz(steam_.steam_dir().string())}});
}

}  // namespace testsupport
