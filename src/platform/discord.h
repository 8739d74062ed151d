// Where the Discord desktop client listens for local IPC on this system.
// Pure reads of the environment; any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The socket paths to try, in order: discord-ipc-0 .. discord-ipc-9 in
// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp; then the same names in the
// Flatpak ($XDG_RUNTIME_DIR/app/com.discordapp.Discord) and Snap
// ($XDG_RUNTIME_DIR/snap.discord) sandboxes' folders.
std::vector<std::string> discord_ipc_socket_paths();

}  // namespace platform
