// The game session handed to the game: its session file in the game folder.
#pragma once

namespace session {

// Deletes csgo_gc/mavren_session.txt in the game folder; logs when it did.
void remove_session_file();

}  // namespace session
