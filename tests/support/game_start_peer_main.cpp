// A launcher process that starts the test game through the launcher's own
// game start and then waits to be killed: the stand-in for the launcher
// binary when a test ends the launcher by SIGKILL.
//
//   game-start-peer STEAM_ID PID_FILE
// The Steam folder comes from the environment (registry stand-in). Writes the
// game's process id to PID_FILE (beside it, then moved in) and waits; exit 1
// with the start's sentence on stderr when the start fails.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "game/game.h"
#include "platform/atomic_file.h"
#include "session/session.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  mavren::ServiceConfig config;
  config.api_url = "http://127.0.0.1:9";
  const session::GameSession session{"peer-token", 3600, argv[1]};
  auto started = game::launch_game(config, std::string(argv[1]), {}, session, std::nullopt);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().display().c_str());
    return 1;
  }
  if (!platform::write_file_atomic(argv[2], std::to_string(started->process_id))) return 3;
  for (;;) ::pause();
}
