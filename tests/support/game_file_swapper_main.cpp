// The game-file swapper peer; see game_file_swapper.h.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/game_file_swapper.h"
#include "update/game_files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: game-file-swapper FOLDER COUNT\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const size_t count = std::strtoul(argv[2], nullptr, 10);
  for (unsigned long round = 1;; ++round) {
    for (size_t i = 0; i < count; ++i) {
      const auto target = testsupport::swapper_file(folder, i);
      const auto new_file = update::swap_path(target, "mavrennew");
      // Written as the download writes it, without its fsync: a SIGKILL keeps
      // what the kernel was given, and the time goes to the swaps.
      {
        std::ofstream out(new_file, std::ios::binary | std::ios::trunc);
        out << testsupport::swapper_content(i, static_cast<int>(round % 2));
        if (!out) return 3;
      }
      auto swapped = update::swap_in_game_file(target, new_file, update::swap_path(target, "mavrenold"),
                                               target.filename().string());
      if (!swapped) {
        std::fprintf(stderr, "swap failed: %s\n", swapped.error().message.c_str());
        return 4;
      }
    }
    if (round == 1) std::ofstream(folder / "ready") << "ready";
  }
}
