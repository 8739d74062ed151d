// The swap of a verified game file into place. On disk a file passes through
// old; old + new; mavrenold + new; new + mavrenold; new. A process ended at any
// point leaves the target whole (old or new content) or, between the two
// renames, its old content under the mavrenold name, which the next plan or
// swap of that file moves back (recover_stranded_game_file).
#include <fmt/format.h>

#include "framework/clock.h"
#include "update/game_file_io.h"
#include "update/game_files.h"

namespace update {

namespace fs = std::filesystem;

namespace {

bool has_item(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

std::unexpected<util::Error> sentence(const char* form, std::string_view name) {
  return util::fail(util::ErrorCode::failed, fmt::format(fmt::runtime(form), name));
}

}  // namespace

void recover_stranded_game_file(const fs::path& target, const fs::path& old_file) {
  if (!has_item(target) && has_item(old_file)) (void)rename_game_file(old_file, target);
}

util::Result<void> swap_in_game_file(const fs::path& target, const fs::path& new_file,
                                     const fs::path& old_file, std::string_view name) {
  recover_stranded_game_file(target, old_file);
  if (!has_item(target)) {
    if (rename_game_file(new_file, target)) return {};
    remove_game_file(new_file);
    return sentence("Could not write {}.", name);
  }
  remove_game_file(old_file);
  bool moved = false;
  for (int attempt = 0; attempt <= SWAP_RETRIES; ++attempt) {
    if (attempt > 0) framework::clock()->sleep_for(SWAP_RETRY_PAUSE);
    if (rename_game_file(target, old_file)) {
      moved = true;
      break;
    }
  }
  if (!moved) {
    remove_game_file(new_file);
    return sentence("{} is in use. Close the game and try again.", name);
  }
  if (!rename_game_file(new_file, target)) {
    (void)rename_game_file(old_file, target);
    remove_game_file(new_file);
    return sentence("Could not replace {}.", name);
  }
  remove_game_file(old_file);
  return {};
}

}  // namespace update
