#include "platform/discord.h"

namespace platform {

// The client listens on the named pipes discord-ipc-0 .. discord-ipc-9.
std::vector<std::string> discord_ipc_socket_paths() {
  std::vector<std::string> paths;
  for (int i = 0; i <= 9; ++i) paths.push_back("\\\\?\\pipe\\discord-ipc-" + std::to_string(i));
  return paths;
}

}  // namespace platform
