#include "session/session.h"

#include <filesystem>

#include "game/discovery.h"
#include "logs/logs.h"

namespace session {

void remove_session_file() {
  // The saved folder first, then the Steam libraries (find_game_folder).
  auto folder = game::find_game_folder(game::find_steam_folder());
  if (!folder) return;
  std::error_code ec;
  if (std::filesystem::remove(*folder / "csgo_gc" / "mavren_session.txt", ec) && !ec)
    logs::write_line(logs::Level::Info, "removed the game session file");
}

}  // namespace session
