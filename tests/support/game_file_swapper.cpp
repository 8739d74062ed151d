#include "support/game_file_swapper.h"

#include "support/paths.h"

namespace testsupport {

std::string swapper_content(size_t file, int version) {
  std::string s = "file " + std::to_string(file) + " version " + std::to_string(version) + "\n";
  // The size depends on the file alone: file 2 has 65536 + 2 * 4099 = 73734 bytes in both
  // versions, padded with 'a' or 'b'.
  s.resize(64 * 1024 + file * 4099, static_cast<char>('a' + version));
  return s;
}

std::filesystem::path swapper_file(const std::filesystem::path& folder, size_t file) {
  return folder / ("f" + std::to_string(file) + ".dll");
}

std::filesystem::path game_file_swapper_binary() {
  return support_bin_dir() / "game-file-swapper";
}

}  // namespace testsupport
