// The draw watchdog of the real launcher. A page that never reports itself
// ready is made without any switch in the launcher: WebKit's JavaScript
// engine takes its options from the environment, and a 4 KiB stack limit
// makes every script of the page fail, so the start page never calls
// shell_ready (and never draws). The launcher must restart itself once with
// GPU acceleration off and never again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "identity/identity.h"
#include "platform/paths.h"
#include "support/launcher_process.h"
#include "support/x11_screen.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

const std::string kStarted = started_message();
const std::string kRestarting = "the launcher window did not draw, restarting it with GPU acceleration off";
const std::string kStillNotDrawn = "the launcher window did not draw even with GPU acceleration off";
constexpr auto kWatchdogDelay = 12s;
// Scheduling slack on a loaded machine, around the watchdog's 12 s.
constexpr auto kEarly = 1s;
constexpr auto kLate = 15s;

// Whether the launcher's draw watchdog still waits: its thread ends once it
// has decided (it sleeps on only after asking for a restart).
bool watchdog_waits(pid_t launcher) {
  return testsupport::has_thread_named(launcher, "mv-watchdog");
}

void break_page_scripts(LauncherUser& user) {
  user.set_env("JSC_maxPerThreadStackUsage", "4096");
}

std::vector<std::string> process_args(pid_t pid) {
  std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS as the launcher's web process got it
// (it inherits the launcher's environment at the time the view was made).
std::optional<std::string> web_process_gpu_args(pid_t launcher) {
  std::optional<std::string> found;
  wait_until(10s, [&] {
    auto web = child_processes(launcher, "WebKitWebProces");
    if (web.empty()) return false;
    for (const auto& e : process_environment(web.front()))
      if (e.starts_with("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=")) found = e.substr(e.find('=') + 1);
    return true;
  });
  return found;
}

// The copy the first launcher started, once it runs and has logged its start.
std::optional<pid_t> wait_restarted_copy(const LauncherUser& user, pid_t first) {
  std::optional<pid_t> copy;
  wait_until(15s, [&] {
    if (count_log_messages(user, kStarted) < 2) return false;
    for (pid_t pid : user.launcher_processes())
      if (pid != first) copy = pid;
    return copy.has_value();
  });
  return copy;
}

TEST(DrawWatchdog, RestartsOnceWithGpuOffWhenThePageNeverDraws) {
  LauncherUser user(LauncherUser::Options{.appdata = true});
  break_page_scripts(user);
  LauncherProcess first(user);
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(web_process_gpu_args(first.pid()), std::nullopt) << "GPU acceleration was off without the marker";

  ASSERT_TRUE(wait_for_log_message(user, kRestarting, kWatchdogDelay + kLate)) << log_dump(user);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kWatchdogDelay - kEarly)
      << "the watchdog acted early";
  auto lines = log_lines(user);
  auto warn =
      std::find_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.message == kRestarting; });
  EXPECT_EQ(warn->level, "WARN");

  auto ended = first.wait_exit(15s);
  ASSERT_TRUE(ended) << "the first launcher did not end after asking for a restart\n" << log_dump(user);
  EXPECT_EQ(ended->code, std::optional<int>(0)) << describe(*ended) << "\n" << first.output();
  const auto marker = user.software_render_marker();
  EXPECT_TRUE(std::filesystem::is_regular_file(marker)) << marker;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(marker, ec), 0u);

  auto copy = wait_restarted_copy(user, first.pid());
  ASSERT_TRUE(copy) << "no new launcher process\n" << log_dump(user);
  auto copy_started = std::chrono::steady_clock::now();
  EXPECT_EQ(process_args(*copy), std::vector<std::string>{launcher_bin().string()});
  EXPECT_EQ(web_process_gpu_args(*copy), std::optional<std::string>("--disable-gpu"));

  EXPECT_TRUE(wait_for_log_message(user, kStillNotDrawn, kWatchdogDelay + kLate)) << log_dump(user);
  EXPECT_GE(std::chrono::steady_clock::now() - copy_started, kWatchdogDelay - kEarly - 1s);
  // Nothing more: the copy keeps running, and there is no third start.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count_log_messages(user, kStarted), 2u) << log_dump(user);
  EXPECT_EQ(count_log_messages(user, kRestarting), 1u) << log_dump(user);
  EXPECT_EQ(count_log_messages(user, kStillNotDrawn), 1u) << log_dump(user);
  EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{*copy});
}

// Without APPDATA (as in every Linux session) the marker goes to the roaming folder.
TEST(DrawWatchdog, MinimizedStartWithoutAppdataRestartsHiddenWithTheSameArguments) {
  auto x = X11Client::open();
  ASSERT_TRUE(x) << "no X display";
  LauncherUser user;
  ASSERT_FALSE(user.appdata());
  break_page_scripts(user);
  LauncherProcess first(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  ASSERT_TRUE(wait_for_log_message(user, kRestarting, kWatchdogDelay + kLate)) << log_dump(user);
  auto ended = first.wait_exit(15s);
  ASSERT_TRUE(ended) << log_dump(user);
  EXPECT_EQ(ended->code, std::optional<int>(0)) << describe(*ended);
  EXPECT_TRUE(
      std::filesystem::is_regular_file(user.config_home() / "com.mavrencsgo.launcher" / "software-render"));

  auto copy = wait_restarted_copy(user, first.pid());
  ASSERT_TRUE(copy) << "no new launcher process\n" << log_dump(user);
  EXPECT_EQ(process_args(*copy), (std::vector<std::string>{launcher_bin().string(), "--minimized"}));
  std::this_thread::sleep_for(2s);
  auto w = find_main_window(*x);
  EXPECT_FALSE(w && w->viewable) << "the restarted minimized launcher mapped its window";
}

// Starts that must not restart: the watchdog either finds the page ready or
// finds the marker already there. They run side by side.
struct QuietCase {
  const char* name;
  bool appdata;
  bool page_broken;
  enum class Marker { None, File, Folder } marker;
  std::optional<std::string> user_gpu_args;      // WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS before start
  std::optional<std::string> expected_gpu_args;  // as the web process got it
  size_t still_not_drawn_lines;
};

TEST(DrawWatchdog, NoRestartWhenThePageDrawsOrWithTheMarkerPresent) {
  using M = QuietCase::Marker;
  const QuietCase cases[] = {
      {"no APPDATA, page draws", false, false, M::None, "--user-choice", "--user-choice", 0},
      {"no APPDATA, marker in the roaming folder, page broken", false, true, M::File, std::nullopt,
       "--disable-gpu", 1},
      {"marker file, page draws", true, false, M::File, std::nullopt, "--disable-gpu", 0},
      {"marker folder, page broken", true, true, M::Folder, "--user-choice", "--disable-gpu", 1},
  };
  struct Run {
    std::unique_ptr<LauncherUser> user;
    std::unique_ptr<LauncherProcess> process;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run r;
    r.user = std::make_unique<LauncherUser>(LauncherUser::Options{.appdata = c.appdata});
    if (c.page_broken) break_page_scripts(*r.user);
    r.user->set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", c.user_gpu_args);
    if (c.marker != M::None) {
      auto marker = r.user->software_render_marker();
      std::filesystem::create_directories(c.marker == M::Folder ? marker : marker.parent_path());
      if (c.marker == M::File) std::ofstream(marker).close();
    }
    r.process = std::make_unique<LauncherProcess>(*r.user);
    runs.push_back(std::move(r));
  }
  // Each watchdog decides 12 s after its start and its thread ends: seen
  // waiting first (the poll starts long before 12 s are up), then gone.
  std::vector<int> seen(runs.size(), 0);  // 1 waiting, 2 decided
  EXPECT_TRUE(wait_until(kWatchdogDelay + kLate + 20s, [&] {
    for (size_t i = 0; i < runs.size(); ++i) {
      const bool waits = watchdog_waits(runs[i].process->pid());
      if (seen[i] == 0 && waits) seen[i] = 1;
      if (seen[i] == 1 && !waits) seen[i] = 2;
    }
    return std::all_of(seen.begin(), seen.end(), [](int s) { return s == 2; });
  }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(wait_for_log_message(*runs[i].user, kStarted, 20s)) << log_dump(*runs[i].user);
    EXPECT_EQ(web_process_gpu_args(runs[i].process->pid()), cases[i].expected_gpu_args);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& user = *runs[i].user;
    EXPECT_TRUE(runs[i].process->running()) << log_dump(user);
    EXPECT_EQ(count_log_messages(user, kStarted), 1u) << log_dump(user);
    EXPECT_EQ(count_log_messages(user, kRestarting), 0u) << log_dump(user);
    EXPECT_EQ(count_log_messages(user, kStillNotDrawn), cases[i].still_not_drawn_lines) << log_dump(user);
    EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{runs[i].process->pid()});
  }
}

}  // namespace
