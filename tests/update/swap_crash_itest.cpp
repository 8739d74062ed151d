// A swapper killed (SIGKILL) at 100 random moments while it swaps game files
// never leaves a torn or missing file: each is whole in its old or new
// content, or, killed between the two renames, its old content sits whole
// under the mavrenold name, which the next plan moves back.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/game_file_swapper.h"
#include "support/paths.h"
#include "update/game_files.h"
#include "util/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kFiles = 6;

std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool whole(size_t i, const std::optional<std::string>& bytes) {
  return bytes &&
         (*bytes == testsupport::swapper_content(i, 0) || *bytes == testsupport::swapper_content(i, 1));
}

TEST(GameFileSwapCrash, KilledSwapsNeverLeaveATornOrMissingFile) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path();
  update::Manifest manifest;
  for (size_t i = 0; i < kFiles; ++i) {
    std::ofstream(testsupport::swapper_file(folder, i), std::ios::binary)
        << testsupport::swapper_content(i, 0);
    manifest.files.push_back({testsupport::swapper_file(folder, i).filename().string(),
                              util::sha256_hex(testsupport::swapper_content(i, 1)), 1});
  }
  const std::string bin = testsupport::game_file_swapper_binary().string();
  const std::string count = std::to_string(kFiles);
  std::mt19937 random(std::random_device{}());
  int stranded = 0;
  for (int kill = 0; kill < 100; ++kill) {
    fs::remove(folder / "ready");
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), const_cast<char*>(folder.c_str()),
                            const_cast<char*>(count.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(folder / "ready") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the swapper ended on its own with " << WEXITSTATUS(status);

    for (size_t i = 0; i < kFiles; ++i) {
      const fs::path target = testsupport::swapper_file(folder, i);
      auto content = read(target);
      if (!content) {
        ++stranded;
        EXPECT_TRUE(whole(i, read(update::swap_path(target, "mavrenold"))))
            << "kill " << kill << ": " << target << " is missing and its old content is not whole";
      } else {
        EXPECT_TRUE(whole(i, content)) << "kill " << kill << ": " << target << " is torn";
      }
    }
    // The next start's plan recovers a stranded file; every file is whole again.
    (void)update::plan_game_file_update(folder, manifest);
    for (size_t i = 0; i < kFiles; ++i)
      ASSERT_TRUE(whole(i, read(testsupport::swapper_file(folder, i)))) << "kill " << kill << ", file " << i;
  }
  RecordProperty("stranded_between_renames", stranded);
}

}  // namespace
