// The real launcher's way out: closing it removes the game session file that
// may sit in the saved game folder (start-up removes an old one too), and it
// ends with exit code 0. With closeToTray on, a close hides the window when a
// tray host shows the tray icon (a StatusNotifierWatcher on the session bus),
// and only minimizes it when there is none, so it can always come back.
//
// The test runs in a network namespace of its own: the start page checks the
// build's fixed site port, and a stand-in site another test on this machine
// serves there would take the window over to its own white page before the
// screenshots see the start page. Each launch has a session bus of its own
// (see below).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "identity/identity.h"
#include "platform/paths.h"
#include "support/fake_tray_host.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/x11_screen.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = testsupport::isolate_network_namespace();

const std::string kStarted = started_message();
const std::string kRemoved = "removed the game session file";

// The start page's close button: the right-most 40x32 control, 8 px from the
// window's right edge, centred in the 54 px title bar (page zoom 100 %).
constexpr int kCloseButtonX = kMainWindowRect.x + kMainWindowRect.width - 8 - 20;
constexpr int kCloseButtonY = kMainWindowRect.y + 27;

enum class How { WindowClose, PageCloseButton };

struct CloseCase {
  const char* name;
  bool close_to_tray;
  How how;
  bool tray_host = false;  // a tray host on the launcher's session bus
};

// Names the case in test listings instead of its bytes.
void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class ExitTest : public ::testing::TestWithParam<CloseCase> {};

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_P(ExitTest, CloseEndsTheLauncherAndRemovesTheSessionFile) {
  const auto& c = GetParam();
  ASSERT_TRUE(kOwnLoopback) << "no network namespace of the test's own (needs root)";
  auto x = X11Client::open();
  ASSERT_TRUE(x) << "no X display";
  auto w = find_main_window(*x);
  ASSERT_FALSE(w && w->viewable) << "a launcher window is already on this display";

  LauncherUser user;
  // A session bus of this launch's own: on the run's shared bus, a launch
  // after an earlier one's exit sat with an unpainted web view (the GTK
  // window's #f6f5f4) past every deadline, while one on a fresh bus drew.
  PrivateSessionBus bus(user.home() / "bus");
  user.set_env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  std::unique_ptr<FakeTrayHost> tray_host;
  if (c.tray_host) tray_host = std::make_unique<FakeTrayHost>(bus.address());
  const auto game = user.home() / "games" / "csgo legacy";
  const auto session = game / "csgo_gc" / "mavren_session.txt";
  write_file(game / "csgo.exe", "MZ");
  write_file(session, "session of an earlier run");
  user.write_roaming_file("game-directory.json", util::to_compact_json(util::Json(game.string())));
  user.write_roaming_file("launcher-settings.json",
                          c.close_to_tray ? R"({"closeToTray": true})" : R"({"closeToTray": false})");

  LauncherProcess launcher(user);
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << launcher.output();
  ASSERT_TRUE(wait_for_log_message(user, kRemoved, 10s)) << "start-up kept the old session file\n"
                                                         << log_dump(user);
  EXPECT_FALSE(std::filesystem::exists(session));
  write_file(session, "session of this run");

  ASSERT_TRUE(wait_main_window_viewable(*x, true, 20s)) << "the main window was never mapped";
  ASSERT_TRUE(wait_shell_page_drawn(user.home(), 20s)) << "the shell page never drew\n" << log_dump(user);
  if (tray_host) {
    // As generous as the waits above: with the other end-to-end tests beside
    // it on a loaded machine, the registration once missed a 10 s deadline.
    ASSERT_TRUE(tray_host->wait_item(30s)) << "the tray icon never registered with the host\n"
                                           << log_dump(user) << launcher.output();
  }
  w = find_main_window(*x);
  ASSERT_TRUE(w);
  x->watch_iconify_requests();
  if (c.how == How::WindowClose) {
    ASSERT_TRUE(x->close_window(w->id));
  } else {
    // The page's handlers are attached once its script has run; it runs right after the markup.
    std::this_thread::sleep_for(500ms);
    if (!x->click(kCloseButtonX, kCloseButtonY)) GTEST_SKIP() << "no XTEST extension on this display";
  }

  if (c.close_to_tray) {
    if (c.tray_host) {
      EXPECT_TRUE(wait_main_window_viewable(*x, false, 10s)) << "the window stayed up";
    } else {
      EXPECT_TRUE(x->wait_iconify_request(w->id, 10s)) << "the window was not minimized\n" << log_dump(user);
      EXPECT_TRUE(wait_main_window_viewable(*x, true, 0ms))
          << "the window was hidden with no tray to show it";
    }
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(launcher.running()) << log_dump(user);
    EXPECT_TRUE(std::filesystem::exists(session)) << "the session file went while the launcher runs";
    return;
  }
  auto ended = launcher.wait_exit(15s);
  ASSERT_TRUE(ended) << "the launcher did not end after the close\n" << log_dump(user);
  EXPECT_EQ(ended->code, std::optional<int>(0)) << describe(*ended) << "\n" << launcher.output();
  EXPECT_FALSE(std::filesystem::exists(session)) << "the exit left the session file";
  EXPECT_EQ(count_log_messages(user, kRemoved), 2u) << log_dump(user);
  EXPECT_TRUE(user.launcher_processes().empty()) << "a launcher process outlived the exit";
}

const CloseCase kCases[] = {
    {"window close, close to tray off", false, How::WindowClose},
    {"page close button, close to tray off", false, How::PageCloseButton},
    {"window close, close to tray on, no tray host", true, How::WindowClose},
    {"page close button, close to tray on, no tray host", true, How::PageCloseButton},
    {"window close, close to tray on, tray host", true, How::WindowClose, true},
    {"page close button, close to tray on, tray host", true, How::PageCloseButton, true},
};

INSTANTIATE_TEST_SUITE_P(Close, ExitTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

}  // namespace
