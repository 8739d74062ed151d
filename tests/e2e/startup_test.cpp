// The real launcher's start: its first log line, the window it shows, the
// files and registry values it writes, a minimized start, and starts with
// damaged files that must not keep it from running.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "identity/identity.h"
#include "platform/paths.h"
#include "support/launcher_process.h"
#include "support/x11_screen.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

std::string started_line() {
  return testsupport::started_message();
}

std::unique_ptr<X11Client> display() {
  auto x = X11Client::open();
  // Another launcher's window left on this display would make every window check meaningless.
  if (x && find_main_window(*x) && find_main_window(*x)->viewable) return nullptr;
  return x;
}

TEST(Startup, FirstStartLogsShowsTheWindowAndRegistersTheLauncher) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  LauncherUser user;
  LauncherProcess launcher(user);

  ASSERT_TRUE(wait_for_log_message(user, started_line(), 20s)) << log_dump(user) << launcher.output();
  auto lines = log_text_lines(user);
  ASSERT_FALSE(lines.empty());
  ASSERT_GT(lines[0].size(), 20u);
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ)")))
      << lines[0];
  EXPECT_EQ(lines[0].substr(20), " INFO " + started_line());

  EXPECT_TRUE(wait_main_window_viewable(*x, true, 20s)) << "the main window was never mapped";
  EXPECT_TRUE(wait_shell_page_drawn(user.home(), 20s))
      << "the shell page never drew in the window's rectangle";

  const auto icon = user.roaming_dir() / "notification-icon.png";
  auto png = read_png_header(icon);
  ASSERT_TRUE(png) << icon << " is missing or no PNG";
  EXPECT_EQ(png->width, 128u);
  EXPECT_EQ(png->height, 128u);
  EXPECT_EQ(png->bit_depth, 8);
  EXPECT_EQ(png->colour_type, 6) << "not RGBA";

  const std::string exe = launcher_real_path().string();
  struct Value {
    const char* key;
    const char* name;
    std::string data;
  };
  const Value values[] = {
      {"Software\\Classes\\AppUserModelId\\com.mavrencsgo.launcher", "DisplayName", "MAVREN"},
      {"Software\\Classes\\AppUserModelId\\com.mavrencsgo.launcher", "IconUri", icon.string()},
      {"Software\\Classes\\mavren", "", "URL:com.mavrencsgo.launcher protocol"},
      {"Software\\Classes\\mavren", "URL Protocol", ""},
      {"Software\\Classes\\mavren\\DefaultIcon", "", exe + ",0"},
      {"Software\\Classes\\mavren\\shell\\open\\command", "", "\"" + exe + "\" \"%1\""},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(std::string(v.key) + " / " + v.name);
    EXPECT_EQ(registry_string(user, v.key, v.name), std::optional<std::string>(v.data))
        << read_whole_file(user.registry_file());
  }
  EXPECT_TRUE(launcher.running()) << log_dump(user);
}

// A hidden window's page still loads and reports itself ready: for the draw
// watchdog's whole first period no window is mapped, nothing is logged and no
// restart happens.
TEST(Startup, MinimizedStartMapsNoWindowAndItsPageStillReportsReady) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  LauncherUser user(LauncherUser::Options{.appdata = true});
  LauncherProcess launcher(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, started_line(), 20s)) << log_dump(user) << launcher.output();

  auto until = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < until) {
    auto w = find_main_window(*x);
    ASSERT_FALSE(w && w->viewable) << "a minimized start mapped its window";
    std::this_thread::sleep_for(100ms);
  }
  // The first update check runs at start; this loopback build's site is http,
  // which the self-updater refuses, so that check's WARN line is expected.
  auto lines = log_text_lines(user);
  std::erase_if(lines, [](const std::string& l) {
    return l.find(" WARN launcher update check failed: ") != std::string::npos;
  });
  EXPECT_EQ(lines.size(), 1u) << log_dump(user);
  EXPECT_FALSE(std::filesystem::exists(user.software_render_marker()));
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{launcher.pid()});
}

// The renames onto the current user's hive file since the last take(): each
// write of the hive replaces the whole file by one rename. The temporaries'
// moves are watched too, so that the kernel never merges two equal events.
class HiveWrites {
 public:
  explicit HiveWrites(const LauncherUser& user) : name_(user.registry_file().filename().string()) {
    std::filesystem::create_directories(user.registry_file().parent_path());
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
      inotify_add_watch(fd_, user.registry_file().parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~HiveWrites() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int take() {
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name) ++count;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Every write of the hive locks, rewrites and renames the whole file: a first
// start writes its links and toast identity with one, a later start with the
// same executable has nothing to change.
TEST(Startup, AStartWritesTheRegistryOnceAndARepeatedStartNotAtAll) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  LauncherUser user;
  HiveWrites writes(user);
  ASSERT_TRUE(writes.ok());
  for (int expected : {1, 0}) {
    SCOPED_TRACE(expected == 1 ? "first start" : "repeated start");
    LauncherProcess launcher(user);
    // The window is shown after the start-up hook's registry work.
    ASSERT_TRUE(wait_main_window_viewable(*x, true, 20s)) << log_dump(user) << launcher.output();
    EXPECT_EQ(writes.take(), expected);
    EXPECT_EQ(registry_string(user, "Software\\Classes\\mavren", "URL Protocol"),
              std::optional<std::string>(""));
    EXPECT_EQ(
        registry_string(user, "Software\\Classes\\AppUserModelId\\com.mavrencsgo.launcher", "DisplayName"),
        std::optional<std::string>("MAVREN"));
    launcher.stop();
    ASSERT_TRUE(wait_main_window_viewable(*x, false, 20s));
  }
}

struct BadInputCase {
  const char* name;
  bool appdata;
  // Prepares the damaged files in the user's folders.
  void (*prepare)(const LauncherUser&);
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

const BadInputCase kBadInputs[] = {
    {"game folder file is not JSON", true,
     [](const LauncherUser& u) { u.write_roaming_file("game-directory.json", "C:\\Games\\csgo {"); }},
    {"game folder file is a folder", true,
     [](const LauncherUser& u) {
       std::filesystem::create_directories(u.roaming_dir() / "game-directory.json");
     }},
    {"game folder file names a relative folder", true,
     [](const LauncherUser& u) { u.write_roaming_file("game-directory.json", "\"games/csgo\""); }},
    {"settings file is not JSON", true,
     [](const LauncherUser& u) { u.write_roaming_file("launcher-settings.json", "{\"closeToTray\": fal"); }},
    {"registry hive is not JSON", true,
     [](const LauncherUser& u) { write_file(u.registry_file(), "{not json"); }},
    {"APPDATA is not set", false, [](const LauncherUser&) {}},
};

class StartupBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(StartupBadInput, LauncherStillStartsAndShowsItsWindow) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  LauncherUser user(LauncherUser::Options{.appdata = GetParam().appdata});
  GetParam().prepare(user);
  const std::string hive_before = read_whole_file(user.registry_file());

  LauncherProcess launcher(user);
  EXPECT_TRUE(wait_for_log_message(user, started_line(), 20s)) << log_dump(user) << "\nlauncher output:\n"
                                                               << launcher.output();
  EXPECT_TRUE(wait_main_window_viewable(*x, true, 20s)) << "the main window was never mapped";
  EXPECT_TRUE(wait_shell_page_drawn(user.home(), 20s)) << "the shell page never drew";
  auto ended = launcher.wait_exit(0ms);
  EXPECT_FALSE(ended) << "the launcher ended: " << describe(*ended) << "\n" << launcher.output();
  launcher.stop();
  if (hive_before.starts_with("{not json")) {
    EXPECT_EQ(read_whole_file(user.registry_file()), hive_before) << "a hive we did not write was replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StartupBadInput, ::testing::ValuesIn(kBadInputs), [](const auto& info) {
  std::string n;
  for (char c : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

}  // namespace
