// Steam's KeyValues files: one line, a whole file, the app manifest's
// install folder and libraryfolders.vdf, read from a Steam folder of the
// input's making. Properties: a line's strings hold no quote and are no more
// than its quotes allow; an install folder is one plain name; a library is
// an absolute path without NUL, and none is named twice.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "game/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strings = game::parse_vdf_line(text);
  const size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  if (strings.size() > quotes / 2) __builtin_trap();
  for (const auto& s : strings)
    if (s.find('"') != std::string::npos) __builtin_trap();

  // The same bytes as the manifest and as both library lists.
  const auto steam = fuzz::scratch() / "Steam";
  fuzz::write_file(steam / "steamapps" / "appmanifest_4465480.acf", text);
  fuzz::write_file(steam / "steamapps" / "libraryfolders.vdf", text);
  fuzz::write_file(steam / "config" / "libraryfolders.vdf", text);
  const auto lines = game::read_vdf_file(steam / "steamapps" / "libraryfolders.vdf");
  if (lines)
    for (const auto& line : *lines)
      for (const auto& s : line)
        if (s.find('"') != std::string::npos || s.find('\n') != std::string::npos) __builtin_trap();

  if (auto dir = game::app_manifest_install_dir(steam)) {
    if (dir->empty() || *dir == "." || *dir == ".." ||
        dir->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      __builtin_trap();
    if (std::filesystem::path(*dir).has_root_path()) __builtin_trap();
  }
  const auto libraries = game::steam_library_folders(steam / "steam.exe");
  if (libraries.empty() || libraries.front() != steam) __builtin_trap();
  for (size_t i = 0; i < libraries.size(); ++i) {
    const std::string& p = libraries[i].native();
    if (p.empty() || p.front() != '/' || p.find('\0') != std::string::npos) __builtin_trap();
    for (size_t j = 0; j < i; ++j)
      if (game::same_path(libraries[j].native(), p)) __builtin_trap();
  }
  (void)game::candidate_game_folders(steam);
  (void)game::active_steam_account(steam / "steam.exe");
  return 0;
}
