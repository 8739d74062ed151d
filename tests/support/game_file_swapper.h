// The game-file swapper peer (game-file-swapper): swaps new content into a
// set of game files in a loop with the launcher's own swap, so a test can
// kill it (SIGKILL) at random moments and then look at what is on disk.
//
//   game-file-swapper FOLDER COUNT
//
// The files are FOLDER/f<i>.dll for i < COUNT, each alternating between its
// two versions. After its first round it creates FOLDER/ready.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

// Version 0 or 1 of file i: sizes differ between files, both versions of one file are the same size.
std::string swapper_content(size_t file, int version);
std::filesystem::path swapper_file(const std::filesystem::path& folder, size_t file);
std::filesystem::path game_file_swapper_binary();

}  // namespace testsupport
