// A writer killed at any moment must leave the settings file whole: a child
// process saves numbered records in a loop, reporting each finished save
// through a pipe, and is SIGKILLed at a random moment after its first one.
// The file must then hold, complete, the last record the child reported or
// the one it was writing, never a mix and never a partial text.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "framework/headless.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 50;
constexpr uint64_t kPerRound = 1'000'000;

// Record `seq`: every field depends on it, and its length varies, so a file
// mixing two records cannot pass for either.
settings::LauncherSettings record_for(uint64_t seq) {
  settings::LauncherSettings s;
  s.resolution =
      settings::Resolution{static_cast<uint32_t>(640 + seq % 7000), static_cast<uint32_t>(480 + seq % 3800)};
  s.displayMode = static_cast<settings::DisplayMode>(seq % 4);
  s.afterLaunch = static_cast<settings::AfterLaunch>(seq % 3);
  s.closeToTray = seq % 2 == 0;
  s.discordPresence = seq % 3 == 0;
  s.autoUpdate = seq % 5 == 0;
  s.launchOptions = "+mark " + std::to_string(seq);
  for (uint64_t i = 0; i < seq % 40; ++i) s.launchOptions += " -opt" + std::to_string(i);
  return s;
}

std::optional<uint64_t> seq_of(const settings::LauncherSettings& s) {
  auto tokens = settings::parse_launch_options(s.launchOptions);
  if (!tokens || tokens->size() < 2 || (*tokens)[0] != "+mark") return std::nullopt;
  return std::stoull((*tokens)[1]);
}

[[noreturn]] void writer_child(uint64_t first_seq, int report_fd) {
  auto be = framework::headless::make_headless_backend();
  framework::Builder b;
  b.backend(be).manage(std::make_shared<settings::SettingsState>()).args({"/x/mavren-launcher"});
  framework::Context ctx;
  ctx.identifier = "com.mavrencsgo.launcher";
  auto app = b.build(std::move(ctx));
  if (!app) ::_exit(2);
  // Bounded: a parent that failed to kill us must not leave us running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint64_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
    if (!settings::write_settings(app->handle(), record_for(first_seq + k))) ::_exit(3);
    const char done = 'w';
    if (::write(report_fd, &done, 1) != 1) ::_exit(4);
  }
  ::_exit(0);
}

// Waits for the child with a deadline; answers its wait status.
std::optional<int> reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

TEST(SettingsCrash, KilledWriterLeavesOldOrNewRecord) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  testsupport::ScopedEnv home("HOME", (tmp.path() / "home").string());
  testsupport::ScopedEnv reg("MAVREN_REGISTRY_DIR", (tmp.path() / "reg").string());
  const fs::path file = tmp.path() / "config" / "com.mavrencsgo.launcher" / "launcher-settings.json";

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 40'000);

  size_t total_writes = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const uint64_t first = (round + 1) * kPerRound;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report[0]);
      writer_child(first, report[1]);
    }
    ::close(report[1]);
    // Kill only once a save went through, somewhere in the next few saves
    // (a save with its two fsyncs takes milliseconds).
    pollfd ready{report[0], POLLIN, 0};
    const bool started = ::poll(&ready, 1, 10'000) == 1;
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    auto status = reap(pid, std::chrono::seconds(10));
    size_t reported = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reported += static_cast<size_t>(n);
    ::close(report[0]);
    ASSERT_TRUE(started) << "the writer reported no save within 10 s";
    ASSERT_TRUE(status.has_value()) << "the writer did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "the writer ended by itself, status " << *status;
    ASSERT_GE(reported, 1u);
    total_writes += reported;

    std::ifstream in(file, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    auto read = settings::read_settings_file(text);
    ASSERT_TRUE(read.has_value()) << "torn file:\n" << text;
    auto seq = seq_of(*read);
    ASSERT_TRUE(seq.has_value()) << text;
    EXPECT_EQ(*read, record_for(*seq)) << text;
    EXPECT_EQ(text, settings::settings_file_text(record_for(*seq)));
    // Record first + reported - 1 was the last save reported; the next one
    // may have been moved into place before its report was sent.
    const uint64_t last_reported = first + reported - 1;
    EXPECT_TRUE(*seq == last_reported || *seq == last_reported + 1)
        << "record " << *seq << ", last reported " << last_reported;
  }
  std::cout << "saves before the kills: " << total_writes << " in " << kRounds << " rounds\n";
}

}  // namespace
