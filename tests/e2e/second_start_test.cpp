// A second start of the real launcher while one runs: it ends at once with
// exit code 0 and no log line, and hands its command line to the running
// launcher, which shows its window and follows a market link. A command line
// too long to hand over, or a client that connects and stays silent, never
// costs the running launcher its socket.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "identity/identity.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/other_user.h"
#include "support/x11_screen.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = testsupport::isolate_network_namespace();

const std::string kStarted = started_message();
// Only bounds a second start that never ends: one that ends at once but late
// on a busy machine is no fault. A second start that runs on as a launcher of
// its own shows in the started line count and the launcher processes; one
// whose hand-over is not taken, in the window that does not come up.
constexpr auto kSecondStartLimit = 30s;

std::unique_ptr<X11Client> display() {
  auto x = X11Client::open();
  if (x && find_main_window(*x) && find_main_window(*x)->viewable) return nullptr;
  return x;
}

// Starts a second copy and expects it to end with exit code 0 in time.
void expect_second_start_hands_over(const LauncherUser& user, const std::vector<std::string>& args) {
  SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.front());
  LauncherProcess second(user, args);
  auto ended = second.wait_exit(kSecondStartLimit);
  ASSERT_TRUE(ended) << "the second start still runs after " << kSecondStartLimit.count() << " s\n"
                     << second.output();
  EXPECT_EQ(ended->code, std::optional<int>(0)) << describe(*ended) << "\n" << second.output();
}

TEST(SecondStart, WithoutArgumentsShowsTheRunningWindowAndWritesNoLogLine) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  LauncherUser user;
  LauncherProcess first(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  // Give a wrongly shown window the time to appear before checking it is hidden.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(wait_main_window_viewable(*x, true, 0ms)) << "a minimized start mapped its window";
  // The first launcher's own update check may log its WARN line (this loopback
  // build's site is http) at any time; only the second start must add nothing.
  const auto own_lines = [&] {
    auto lines = log_text_lines(user);
    std::erase_if(lines, [](const std::string& l) {
      return l.find(" WARN launcher update check failed: ") != std::string::npos;
    });
    return lines;
  };
  const auto log_before = own_lines();

  expect_second_start_hands_over(user, {});
  EXPECT_TRUE(wait_main_window_viewable(*x, true, 10s)) << "the second start did not bring the window up";
  EXPECT_TRUE(wait_shell_page_drawn(user.home(), 15s)) << "the shown window never drew the shell page";
  EXPECT_EQ(own_lines(), log_before) << log_dump(user);
  EXPECT_TRUE(first.running()) << log_dump(user);
  EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{first.pid()});
}

TEST(SecondStart, OnlyAMavrenLinkAloneNavigatesTheRunningLauncher) {
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  ASSERT_TRUE(kOwnLoopback) << "no network namespace of the test's own (needs root)";
  FakeService service(configured_site_port());
  ASSERT_TRUE(wait_until(10s, [&] { return service.start(); }))
      << "port " << configured_site_port() << " stays busy";
  LauncherUser user;
  LauncherProcess first(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(wait_main_window_viewable(*x, true, 0ms)) << "a minimized start mapped its window";

  // A link of another scheme is no deep link: the window only comes up.
  expect_second_start_hands_over(user, {"other://open?path=/market"});
  EXPECT_TRUE(wait_main_window_viewable(*x, true, 10s)) << "the second start did not bring the window up";
  // A market link that is not the only argument is no deep link either.
  expect_second_start_hands_over(user, {"--minimized", "mavren://open?path=/market"});
  expect_second_start_hands_over(user, {"mavren://open?path=/market", "mavren://open?path=/market"});
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(service.hits("/market").empty()) << "a command line that is no deep link navigated the window";

  // A market link that lands while the start page still checks the site is
  // replaced by the hand-over to /app: the link goes to a launcher past it.
  const std::string app = service.site_url() + "/app";
  ASSERT_TRUE(service.wait_report(
      [&](const std::string& r) {
        return r.find("\"kind\":\"loaded\"") != std::string::npos && r.find(app) != std::string::npos;
      },
      30s))
      << "the launcher never handed over to the site\n"
      << log_dump(user);
  expect_second_start_hands_over(user, {"mavren://open?path=/market"});
  const std::string market = service.site_url() + "/market";
  auto loaded = service.wait_report(
      [&](const std::string& r) {
        return r.find("\"kind\":\"loaded\"") != std::string::npos && r.find(market) != std::string::npos;
      },
      20s);
  EXPECT_TRUE(loaded) << "the market page never loaded; hits on /market: " << service.hits("/market").size()
                      << "\nlog:\n"
                      << log_dump(user);
  EXPECT_TRUE(wait_main_window_viewable(*x, true, 5s));
  EXPECT_EQ(count_log_messages(user, kStarted), 1u) << log_dump(user);
  EXPECT_TRUE(first.running()) << log_dump(user);
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

TEST(SecondStart, TooLongACommandLineNeverDisplacesTheRunningLauncher) {
  LauncherUser user;
  LauncherProcess first(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  const auto socket = user.runtime_dir() / "com.mavrencsgo.launcher.instance";
  const ino_t inode = inode_of(socket);
  ASSERT_NE(inode, 0u) << "no instance socket at " << socket;

  // Over the 1 MiB a hand-over may carry (one argument may hold 128 KiB):
  // refused by the second start itself.
  expect_second_start_hands_over(user, std::vector<std::string>(10, std::string(110 * 1024, 'a')));
  EXPECT_EQ(inode_of(socket), inode) << "the running launcher lost its socket";
  EXPECT_EQ(count_log_messages(user, kStarted), 1u) << log_dump(user);

  // A client that connects and says nothing holds up no later start: its
  // hand-over is taken, and the window comes up.
  auto silent = platform::LocalSocket::connect(socket.string());
  ASSERT_TRUE(silent);
  auto x = display();
  ASSERT_TRUE(x) << "no X display, or a launcher window is already on it";
  expect_second_start_hands_over(user, {});
  EXPECT_TRUE(wait_main_window_viewable(*x, true, 10s))
      << "the hand-over after a silent client was not taken";
  EXPECT_EQ(inode_of(socket), inode);
  EXPECT_EQ(count_log_messages(user, kStarted), 1u) << log_dump(user);
  EXPECT_TRUE(first.running()) << log_dump(user);
  EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{first.pid()});
}

// Another account that makes the /tmp place of the instance socket first
// (with no runtime folder, as outside a desktop session) and listens there:
// the launcher says so in its log and on its standard error, starts on its
// own, and hands that account not a byte.
TEST(SecondStart, APlaceAnotherUserHoldsIsSaidAndTheLauncherStartsAlone) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  LauncherUser user;
  user.set_env("XDG_RUNTIME_DIR", std::nullopt);
  const std::string id = "com.mavrencsgo.launcher";
  const std::string folder = "/tmp/" + id + "-" + std::to_string(::getuid());
  const std::string socket_path = folder + "/" + id + ".instance";
  std::filesystem::remove_all(folder);
  auto squatter = other.listen_at(socket_path, {.make_folder = true, .accept_ms = 60'000});
  ASSERT_TRUE(squatter.ready()) << "the squatter did not start";

  LauncherProcess first(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
  const std::string said = "the single-instance socket's place is not this user's alone (";
  EXPECT_TRUE(wait_until(10s, [&] {
    for (const auto& line : log_lines(user))
      if (line.level == "ERROR" && line.message.starts_with(said) &&
          line.message.find(folder) != std::string::npos)
        return true;
    return false;
  })) << log_dump(user);
  EXPECT_NE(first.output().find(said), std::string::npos) << first.output();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(first.running()) << log_dump(user) << first.output();

  EXPECT_EQ(squatter.end(), 0) << "the other user's listener received bytes";
  first.stop();
  std::filesystem::remove_all(folder);
}

}  // namespace
