// The file operations of the game-file swap, in one place: a rename that
// replaces its target and a delete, both refused while another process has
// the file in use. Any thread; no state.
#pragma once

#include <filesystem>

namespace update {

// True when `from` now has the name `to` (an existing `to` is replaced).
bool rename_game_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the file when it is there; the outcome is not needed.
void remove_game_file(const std::filesystem::path& path);

// A game file whose swap was ended between its two renames has its old
// content only under the mavrenold name: that content is moved back.
void recover_stranded_game_file(const std::filesystem::path& target, const std::filesystem::path& old_file);

}  // namespace update
