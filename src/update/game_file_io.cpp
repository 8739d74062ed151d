/*
 * Reduces the platform's file results to what the swap needs: true or false for a rename, nothing
 * for a delete.
 */
#include "update/game_file_io.h"

#include "platform/file_use.h"

namespace update {

bool rename_game_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return platform::rename_file(from, to).has_value();
}

void remove_game_file(const std::filesystem::path& path) {
  (void)platform::remove_file(path);
}

}  // namespace update
