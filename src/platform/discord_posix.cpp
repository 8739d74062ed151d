/*
 * Builds the list of candidate socket paths from the environment, ten numbered names for each
 * folder. Nothing is checked for existence, so the caller finds out by connecting.
 */
#include "platform/discord.h"

#include "platform/paths.h"

namespace platform {
namespace {

// Trailing slashes are cut so that /run/user/1000/ gives /run/user/1000/discord-ipc-0.
void add_names(std::vector<std::string>& paths, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (int i = 0; i <= 9; ++i) paths.push_back(dir + "/discord-ipc-" + std::to_string(i));
}

}  // namespace

std::vector<std::string> discord_ipc_socket_paths() {
  std::vector<std::string> dirs;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto v = get_env(var);
    if (v && !v->empty()) dirs.push_back(*v);
  }
  // /tmp is added even when the variables are set; with both set the list has 50 paths, 30 here
  // and 20 for the sandboxes.
  dirs.emplace_back("/tmp");
  std::vector<std::string> paths;
  for (auto& dir : dirs) add_names(paths, dir);
  // The sandboxed packages of the client listen inside their own runtime folders.
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::string base = *runtime;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    add_names(paths, base + "/app/com.discordapp.Discord");
    add_names(paths, base + "/snap.discord");
  }
  return paths;
}

}  // namespace platform
