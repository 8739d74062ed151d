#include "session/session.h"

#include <filesystem>

#include "game/game.h"
#include "logs/logs.h"

namespace session {

// FIXME: the folder search (Steam libraries) arrives with game discovery; for
// now the saved game folder is the only place looked at.
void remove_session_file() {
  auto folder = game::saved_game_directory();
  if (!folder) return;
  std::error_code ec;
  if (std::filesystem::remove(std::filesystem::path(*folder) / "csgo_gc" / "mavren_session.txt", ec) && !ec)
    logs::write_line(logs::Level::Info, "removed the game session file");
}

}  // namespace session
