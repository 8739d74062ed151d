#include "update/game_file_io.h"

namespace update {

namespace fs = std::filesystem;

// FIXME: the platform's "file in use" refusal replaces these once it lands.
bool rename_game_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
}

void remove_game_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace update
