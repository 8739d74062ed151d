// The game-file list and its path rule. Properties: an accepted path leads
// to a file strictly inside the game folder, as do its swap files, and every
// entry the list reader keeps writes back to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/game_files.h"
#include "util/json.h"

namespace {

const std::filesystem::path kGame = "/games/csgo legacy";

bool inside(const std::filesystem::path& p) {
  const auto normal = p.lexically_normal();
  const auto relative = normal.lexically_relative(kGame);
  if (relative.empty() || relative == "." || *relative.begin() == "..") return false;
  for (const auto& part : relative)
    if (part == ".." || part.native().find('\\') != std::string::npos) return false;
  return normal.native().starts_with(kGame.native() + "/");
}

void check_path(std::string_view path) {
  if (!update::acceptable_game_file_path(path)) return;
  const auto destination = update::game_file_destination(kGame, path);
  if (!inside(destination)) __builtin_trap();
  for (const char* extension : {"mavrenold", "mavrennew"})
    if (!inside(update::swap_path(destination, extension))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_path(text);
  auto manifest = update::parse_manifest(text);
  if (!manifest) return 0;
  util::Json files = util::Json::array();
  for (const auto& f : manifest->files) {
    check_path(f.path);
    files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
  }
  const util::Json written = {{"version", manifest->version}, {"files", files}};
  auto again = update::parse_manifest(util::to_compact_json(written));
  if (!again || again->version != manifest->version || again->files != manifest->files) __builtin_trap();
  return 0;
}
