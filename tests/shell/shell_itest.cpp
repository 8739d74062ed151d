// Window main through the whole launcher on the headless backend: the
// automatic zoom, the fit into the monitor, the close request and
// close_launcher, the tray handlers, and the site check of open_launcher
// against a loopback stand-in of the site on a scaled clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <functional>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/clock.h"
#include "framework/types.h"
#include "game/game.h"
#include "shell/shell.h"
#include "support/fake_service.h"
#include "support/headless_launcher.h"

using framework::PhysicalSize;
using framework::headless::CallResult;
using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::HeadlessLauncher;
using testsupport::LauncherOptions;

namespace {

// Compared with the box's text as a whole, so the blank line between the two sentences counts as
// well.
constexpr const char* kQuitText =
    "CS:GO is still running. Quitting the launcher closes the game too.\n\nQuit anyway?";
// Compared as one value, 0x10134, so a single bit more or less in the box's flags fails the check.
constexpr uint32_t kQuitFlags = 0x134 | 0x10000;

// The quit question, asked once over window "main", or no box at all.
template <class Boxes>
void expect_quit_question(const Boxes& boxes, bool asked) {
  // Stops this helper before boxes[0] is read from an empty list. It ends the helper only; the
  // calling test goes on with its remaining checks.
  ASSERT_EQ(boxes.size(), asked ? 1u : 0u);
  if (!asked) return;
  EXPECT_EQ(boxes[0].owner, "main");
  EXPECT_EQ(boxes[0].title, "MAVREN");
  EXPECT_EQ(boxes[0].text, kQuitText);
  EXPECT_EQ(boxes[0].flags, kQuitFlags);
}
// The error the page gets when no attempt succeeds, and also when the site answers but the window
// refuses the navigation. Tests compare the whole string.
constexpr const char* kUnreachable = "The MAVREN servers could not be reached.";

// The site check's pause between attempts, on the test's manual clock; it
// sleeps on a thread of the blocking pool.
constexpr auto kSitePause = std::chrono::seconds(4);

// The pause sleeps, due in `d`.
bool pause_sleeps(const framework::ManualClock& clock, std::chrono::milliseconds d = kSitePause) {
  // Exactly one sleeper must match: none, or two from calls running side by side, both read as
  // false. The default asks for a pause that has just begun; drive_site_check passes 1 ms once it
  // has used up the first 3999 ms.
  return clock.sleepers_due_in(d, "mv-blocking") == 1;
}

// Name and JSON text of a settings file, in the pair form that LauncherOptions::roaming_files is
// filled with.
std::pair<std::string, std::string> settings_file(bool close_to_tray) {
  return {"launcher-settings.json", close_to_tray ? R"({"closeToTray": true})" : R"({"closeToTray": false})"};
}

// Polls on the real steady clock, so the timeout still runs out when a test has installed the
// manual clock and nobody advances it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline: a condition that came true during the final 5 ms sleep still
  // counts, and a timeout of zero still checks once.
  return done();
}

// A file that cannot be opened reads as an empty string, so a search for a log line in it finds
// nothing instead of failing on the open.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ZOOM_PERCENT and GAME_RUNNING live for the process; every case starts clean.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No case expects 0 percent, so the 100 that StartUpAppliesTheDesignZoom finds must have been
    // written while the launcher started.
    mavren::ZOOM_PERCENT.store(0);
    game::GAME_RUNNING.store(false);
  }
  void TearDown() override {
    game::GAME_RUNNING.store(false);
    // set_clock replaces the clock for the whole process. Cases that install a manual clock leave
    // it in place, and without this a later case in the same process would run on time that nobody
    // advances.
    framework::set_clock(framework::real_clock());
  }

  // A missing window is recorded as a failure and an empty Window is returned. ASSERT cannot be
  // used here, since it returns without a value and this function has one to return.
  static framework::Window main_window(HeadlessLauncher& l) {
    auto w = l.app().get_window("main");
    EXPECT_TRUE(w.has_value());
    return w ? *w : framework::Window();
  }
  // Runs fn on the launcher's main thread, where the shell's window functions run.
  static void on_main(HeadlessLauncher& l, std::function<void()> fn) {
    // The call returns once fn has run, so callers may look at the window's state right after it.
    ASSERT_TRUE(l.be().run_on_main_sync(std::move(fn)));
  }
  // The steps recorded since the snapshot `before`: with 3 entries then and 5 now, the last 2. It
  // goes by length alone and does not check that the first entries are still the same.
  static std::vector<std::string> new_steps(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
    // The smaller of the two sizes keeps the start inside `after`; if the list were shorter than
    // the snapshot, the result is empty instead of an iterator past the end.
    return std::vector<std::string>(after.begin() + static_cast<long>(std::min(before.size(), after.size())),
                                    after.end());
  }
};

// ---- zoom -------------------------------------------------------------------

TEST_F(ShellTest, StartUpAppliesTheDesignZoom) {
  HeadlessLauncher l;
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 100u);
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 1.0);
  EXPECT_TRUE(l.be().window("main").visible);
}

// The expected values agree with this rule: take the smaller of logical width / 1200 and logical
// height / 760, count growth above 1 at a quarter, round to a whole percent and keep it within 80
// to 125. 1800 x 1140 gives 1.5, so 112.5 and then 113; 1000 x 640 gives 0.833, so 83.
TEST_F(ShellTest, AutoZoomTable) {
  HeadlessLauncher l;
  struct Row {
    const char* name;
    uint32_t width, height;  // physical
    double scale;
    uint32_t percent;  // expected afterwards (rows below 200 logical keep the one before)
  };
  // The order matters, because all rows run on one launcher. A "keeps" row expects the percent of
  // the row before it: 398 pixels at scale 2 are 199 logical, below 200, so the 122 of "QHD at 2"
  // stays.
  const Row rows[] = {
      {"design size", 1200, 760, 1.0, 100},
      {"minimum size", 1000, 640, 1.0, 83},
      {"80 percent floor", 960, 608, 1.0, 80},
      {"smaller still", 400, 300, 1.0, 80},
      {"200 is not below 200", 200, 200, 1.0, 80},
      {"full HD", 1920, 1080, 1.0, 111},
      {"QHD", 2560, 1440, 1.0, 122},
      {"UHD clamps", 3840, 2160, 1.0, 125},
      {"wide: height decides", 1600, 760, 1.0, 100},
      {"tall: width decides", 1200, 1000, 1.0, 100},
      {"a half rounds up", 990, 760, 1.0, 83},
      {"growth 1.5 at scale 1", 1800, 1140, 1.0, 113},
      {"same pixels at scale 1.5", 1800, 1140, 1.5, 100},
      {"full HD at 1.5", 2880, 1620, 1.5, 111},
      {"design at 1.25", 1500, 950, 1.25, 100},
      {"minimum at 1.25", 1250, 800, 1.25, 83},
      {"full HD at 1.25", 2400, 1350, 1.25, 111},
      {"design at 1.75", 2100, 1330, 1.75, 100},
      {"full HD at 1.75", 3360, 1890, 1.75, 111},
      {"QHD at 2", 5120, 2880, 2.0, 122},
      {"199 logical wide at 2 keeps", 398, 1520, 2.0, 122},
      {"back to 1", 1800, 1140, 1.0, 113},
      {"199 wide keeps", 199, 760, 1.0, 113},
      {"199 high keeps", 1200, 199, 1.0, 113},
      {"minimised 0 x 0 keeps", 0, 0, 1.0, 113},
      {"restored", 1000, 640, 1.0, 83},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new scale recomputes the zoom at the previous row's size, before the resize below brings
    // the row's own. A "keeps" row therefore needs the same scale as the row before it; otherwise
    // this step could move the percent it expects to find unchanged.
    l.be().set_scale("main", r.scale);
    l.be().resize("main", {r.width, r.height});
    EXPECT_EQ(mavren::ZOOM_PERCENT.load(), r.percent);
    EXPECT_DOUBLE_EQ(l.be().window("main").zoom, r.percent / 100.0);
  }
}

// No resize is sent after the scale changes. 1800 x 1140 at scale 1 is one and a half times the
// design size, 113 percent; the same pixels at 1.5 are 1200 x 760 logical, so 100.
TEST_F(ShellTest, ScaleChangeAloneRecomputesTheZoom) {
  HeadlessLauncher l;
  l.be().resize("main", {1800, 1140});
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 113u);
  l.be().set_scale("main", 1.5);
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 100u);
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 1.0);
}

// The web view's zoom is only sent when the whole percent changes. A failed
// set_zoom leaves the web view behind ZOOM_PERCENT, which makes a repeated
// send visible.
TEST_F(ShellTest, MinimiseAndRestoreSendNothing) {
  HeadlessLauncher l;
  l.be().resize("main", {1000, 640});
  ASSERT_DOUBLE_EQ(l.be().window("main").zoom, 0.83);

  // From here the window stays at 0.83 while ZOOM_PERCENT moves to 111. Any later send of the
  // unchanged 111 would lift the window to 1.11, which the checks for 0.83 below would catch.
  l.be().fail_window_op("set_zoom", "zoom refused");
  l.be().resize("main", {1920, 1080});
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 111u);  // kept although the web view refused
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 0.83);
  // The refusal has to end before the minimise and restore steps. If set_zoom still failed, a
  // repeated send would leave no trace and the 0.83 checks would pass for the wrong reason.
  l.be().fail_window_op("set_zoom", std::nullopt);

  l.be().resize("main", {0, 0});  // minimised
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 111u);
  l.be().resize("main", {1920, 1080});  // restored: same percent, nothing sent
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 111u);
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 0.83);

  // The page's own minimise and the tray's restore change nothing either.
  ASSERT_TRUE(l.be().invoke("main", "minimize_launcher", util::Json::object()).ok);
  // Makes sure there is a minimised window to restore; without it the tray click below would prove
  // nothing about the restore.
  ASSERT_TRUE(l.be().window("main").minimized);
  l.be().click_tray_item("open");
  l.be().run_on_main_sync([] {});  // the restore's resize event
  EXPECT_FALSE(l.be().window("main").minimized);
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 111u);
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 0.83);

  l.be().resize("main", {1200, 760});  // a new percent is sent again
  EXPECT_DOUBLE_EQ(l.be().window("main").zoom, 1.0);
}

// Starts from 83 percent, which is neither the 100 of start-up nor the 111 that 1920 x 1080 would
// give, so a recomputed zoom and one reset to the default would both show.
TEST_F(ShellTest, UnreadableSizeOrScaleLeavesTheZoom) {
  HeadlessLauncher l;
  l.be().resize("main", {1000, 640});
  for (const char* op : {"inner_size", "scale_factor"}) {
    SCOPED_TRACE(op);
    l.be().fail_window_op(op, "unreadable");
    l.be().resize("main", {1920, 1080});
    EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 83u);
    // The failure is cleared before the size goes back to 1000 x 640, so the second operation
    // starts from the same 83 percent with the other values readable again.
    l.be().fail_window_op(op, std::nullopt);
    l.be().resize("main", {1000, 640});
  }
}

TEST_F(ShellTest, OtherWindowsAreIgnored) {
  HeadlessLauncher l;
  framework::WindowConfig other;
  other.label = "updating";
  other.url = "updating.html";
  other.width = 460;
  other.height = 260;
  ASSERT_TRUE(l.app().create_window(other).has_value());
  l.be().resize("updating", {1920, 1080});
  l.be().set_scale("updating", 2.0);
  // Taken for the main window, these sizes would have moved the percent: 1920 x 1080 gives 111 at
  // scale 1, and at scale 2 it is 960 x 540 logical, which ends at the floor of 80.
  EXPECT_EQ(mavren::ZOOM_PERCENT.load(), 100u);
  EXPECT_DOUBLE_EQ(l.be().window("updating").zoom, 1.0);

  // Its close request is not the main window's: it closes, with no question,
  // while the game runs and closeToTray is on.
  game::GAME_RUNNING.store(true);
  // This launcher has no settings file, and closeToTray is on by default, as the "request,
  // defaults" row of CloseTable shows. Handled like the main window's, this request would hide the
  // window instead of closing it.
  l.be().request_close("updating");
  EXPECT_FALSE(l.be().window("updating").exists);
  EXPECT_TRUE(l.be().message_boxes().empty());
  EXPECT_TRUE(l.be().window("main").visible);
  EXPECT_TRUE(l.be().running());
}

// ---- fit into the monitor ---------------------------------------------------

TEST_F(ShellTest, FitWindowToMonitorTable) {
  struct Row {
    const char* name;
    std::optional<framework::Monitor> monitor;
    PhysicalSize window;  // physical, at the monitor's scale
    PhysicalSize expected;
    bool centred;
  };
  // The expected size is the smaller of window and work area on each axis by itself: 1200 x 760 on
  // an area 660 high becomes 1200 x 660 and keeps its width. The window is centred only if an axis
  // shrank; one that fills the area exactly is left where it is.
  const Row rows[] = {
      {"fits", framework::Monitor{{0, 0}, {1920, 1040}, 1.0}, {1200, 760}, {1200, 760}, false},
      {"exactly the work area",
       framework::Monitor{{0, 0}, {1200, 760}, 1.0},
       {1200, 760},
       {1200, 760},
       false},
      {"100 px too tall", framework::Monitor{{0, 0}, {1920, 660}, 1.0}, {1200, 760}, {1200, 660}, true},
      {"too wide", framework::Monitor{{0, 0}, {1100, 1040}, 1.0}, {1200, 760}, {1100, 760}, true},
      {"too wide and tall", framework::Monitor{{0, 0}, {1000, 600}, 1.0}, {1200, 760}, {1000, 600}, true},
      {"too tall at 1.5", framework::Monitor{{0, 0}, {2880, 990}, 1.5}, {1800, 1140}, {1800, 990}, true},
      {"fits at 2", framework::Monitor{{0, 0}, {3840, 2080}, 2.0}, {2400, 1520}, {2400, 1520}, false},
      {"no monitor", std::nullopt, {1200, 760}, {1200, 760}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A launcher for each row, so that a window shrunk or centred by one row does not carry over
    // into the next.
    HeadlessLauncher l;
    l.be().set_monitor(r.monitor);
    // The window gets the monitor's scale, so its physical size and the work area are in the same
    // pixels. With no monitor the scale is 1.
    l.be().set_scale("main", r.monitor ? r.monitor->scale_factor : 1.0);
    l.be().resize("main", r.window);
    // Taken after the monitor, scale and size are set, so steps recorded during the set-up are not
    // counted as the fit's own.
    auto before = l.be().window("main").show_order;
    auto w = main_window(l);
    on_main(l, [w] { mavren::fit_window_to_monitor(w); });
    auto after = l.be().window("main");
    EXPECT_EQ(after.inner, r.expected);
    auto steps = new_steps(before, after.show_order);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "center"), r.centred ? 1 : 0);
  }
}

// With both values readable this monitor would shrink the window to 1000 x 600, as in the row "too
// wide and tall" above. Still finding 1200 x 760 shows that one unreadable value stops the whole
// fit.
TEST_F(ShellTest, FitWindowToMonitorIgnoresUnreadableValues) {
  for (const char* op : {"current_monitor", "outer_size"}) {
    SCOPED_TRACE(op);
    HeadlessLauncher l;
    l.be().set_monitor(framework::Monitor{{0, 0}, {1000, 600}, 1.0});
    l.be().fail_window_op(op, "unreadable");
    auto w = main_window(l);
    on_main(l, [w] { mavren::fit_window_to_monitor(w); });
    l.be().fail_window_op(op, std::nullopt);
    EXPECT_EQ(l.be().window("main").inner, (PhysicalSize{1200, 760}));
  }
}

// ---- close request and close_launcher ----------------------------------------

enum class Outcome { Hidden, Minimized, Stays, Ends };

// Both ways of closing share one set of rules: with closeToTray on, the window hides, or is
// minimised when no tray host is there, and nothing is asked even while the game runs. With it
// off, the launcher ends, after a question if the game runs. The launcher is built anew for each
// row because a row may end it.
TEST_F(ShellTest, CloseTable) {
  struct Row {
    const char* name;
    bool bridge;                          // close_launcher from the page, else the window's close request
    std::optional<std::string> settings;  // the settings file's text, none: no file
    bool game;
    // By the row names 6 is Yes, 7 is No and 0 a box that could not be shown, which must count as
    // No. Most rows that expect no box queue 6, so a question asked by mistake would also end the
    // launcher.
    uint32_t answer;  // the box's answer, when one is asked
    bool asks;
    Outcome outcome;
    bool tray_host = true;  // a tray host shows the tray icon
  };
  const std::string off = R"({"closeToTray": false})";
  const std::string on = R"({"closeToTray": true})";
  // The unreadable file behaves like closeToTray on: the window hides and the game is not put at
  // risk by a setting that could not be read.
  const Row rows[] = {
      {"request, defaults", false, std::nullopt, false, 0, false, Outcome::Hidden},
      {"request, on, game", false, on, true, 6, false, Outcome::Hidden},
      {"request, unreadable file, game", false, std::string("{closeToTray: false"), true, 6, false,
       Outcome::Hidden},
      {"request, off, no game", false, off, false, 6, false, Outcome::Ends},
      {"request, off, game, No", false, off, true, 7, true, Outcome::Stays},
      {"request, off, game, box not shown", false, off, true, 0, true, Outcome::Stays},
      {"request, off, game, Yes", false, off, true, 6, true, Outcome::Ends},
      {"bridge, on, game", true, on, true, 6, false, Outcome::Hidden},
      {"bridge, off, no game", true, off, false, 6, false, Outcome::Ends},
      {"bridge, off, game, No", true, off, true, 7, true, Outcome::Stays},
      {"bridge, off, game, Yes", true, off, true, 6, true, Outcome::Ends},
      // With no tray icon on screen the window could not come back from hiding.
      {"request, on, no tray host", false, on, true, 6, false, Outcome::Minimized, false},
      {"bridge, on, no tray host", true, on, false, 6, false, Outcome::Minimized, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The row before may have left the flag on. It is off while the launcher starts and takes the
    // row's value only once the launcher is up.
    game::GAME_RUNNING.store(false);
    LauncherOptions options;
    if (r.settings) options.roaming_files = {{"launcher-settings.json", *r.settings}};
    HeadlessLauncher l(options);
    l.be().queue_message_box_answer(r.answer);
    l.be().set_tray_host(r.tray_host);
    game::GAME_RUNNING.store(r.game);
    // Start-up has already recorded its steps by now, so new_steps below yields only what the
    // close itself did.
    auto before = l.be().window("main").show_order;

    if (r.bridge) {
      auto answer = l.be().invoke("main", "close_launcher", util::Json::object());
      // The page is answered with null in all the bridge rows, also when the user says No and the
      // window stays. A refused close is not an error to the page.
      EXPECT_TRUE(answer.answered);
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(util::to_compact_json(answer.value), "null");
    } else {
      l.be().request_close("main");
    }

    expect_quit_question(l.be().message_boxes(), r.asks);
    auto steps = new_steps(before, l.be().window("main").show_order);
    switch (r.outcome) {
      case Outcome::Hidden:
        EXPECT_TRUE(l.be().window("main").exists);
        EXPECT_FALSE(l.be().window("main").visible);
        EXPECT_TRUE(l.be().running());
        break;
      case Outcome::Minimized:
        EXPECT_TRUE(l.be().window("main").exists);
        EXPECT_TRUE(l.be().window("main").visible);
        EXPECT_TRUE(l.be().window("main").minimized);
        // Visible at the end is not enough: a window hidden for a moment and shown again would
        // pass that check, but its "hide" would remain among the steps.
        EXPECT_TRUE(std::find(steps.begin(), steps.end(), "hide") == steps.end());
        EXPECT_TRUE(l.be().running());
        break;
      case Outcome::Stays:
        EXPECT_TRUE(l.be().window("main").exists);
        EXPECT_TRUE(l.be().window("main").visible);
        EXPECT_TRUE(std::find(steps.begin(), steps.end(), "hide") == steps.end());
        // Ending is not immediate, as the Ends case has to wait for it. The short sleep gives an
        // end started by mistake time to show before running() is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(l.be().running());
        break;
      case Outcome::Ends:
        EXPECT_TRUE(std::find(steps.begin(), steps.end(), "hide") == steps.end());
        // The launcher stops running some time after the close returns, so the end is polled for;
        // stop() then gives the exit code, which must be 0.
        EXPECT_TRUE(wait_until([&] { return !l.be().running(); }, 10s));
        EXPECT_EQ(l.stop(), 0);
        break;
    }
    if (r.outcome == Outcome::Ends) {
      auto log = read_text(l.log_dir() / "launcher.log");
      // Checked both ways: the line must be in the log when the game was running and must be
      // absent when it was not. The log is printed if the check fails.
      EXPECT_EQ(log.find("launcher closing, closing the game") != std::string::npos, r.game) << log;
    }
  }
}

// ---- tray -------------------------------------------------------------------

TEST_F(ShellTest, TrayOpenShowsUnminimisesAndFocusesInOrder) {
  HeadlessLauncher l;
  auto w = main_window(l);
  // Minimised and hidden, so the tray has to undo both: showing the window alone would leave it
  // minimised.
  on_main(l, [w] {
    (void)w.minimize();
    (void)w.hide();
  });
  auto before = l.be().window("main").show_order;
  l.be().click_tray_item("open");
  auto after = l.be().window("main");
  EXPECT_EQ(new_steps(before, after.show_order), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(after.visible);
  EXPECT_FALSE(after.minimized);
  EXPECT_TRUE(after.focused);
}

// The step that fails is the middle one of show, unminimize and focus. A visible window proves the
// step before it ran, a focused one that the failure did not cut off the step after it.
TEST_F(ShellTest, TrayOpenTriesEveryStepWhenOneFails) {
  HeadlessLauncher l;
  auto w = main_window(l);
  on_main(l, [w] { (void)w.hide(); });
  l.be().fail_window_op("unminimize", "refused");
  l.be().click_tray_item("open");
  EXPECT_TRUE(l.be().window("main").visible);
  EXPECT_TRUE(l.be().window("main").focused);
}

TEST_F(ShellTest, TrayEventsThatDoNothing) {
  HeadlessLauncher l;
  // With the game running, an id taken for "quit" by mistake would bring up the quit question,
  // which the empty box list below would reveal.
  game::GAME_RUNNING.store(true);
  auto w = main_window(l);
  on_main(l, [w] { (void)w.hide(); });
  auto before = l.be().window("main").show_order;
  // Near misses of the real ids "open" and "quit": another case, a trailing space, an empty id.
  // Only an exact match may act.
  for (const char* id : {"", "OPEN", "Quit", "settings", "open "}) l.be().click_tray_item(id);
  using E = framework::TrayIconEvent;
  using B = framework::MouseButton;
  using S = framework::MouseButtonState;
  // Each differs from the one event that acts, a left click reported on release, in its kind, its
  // button or its state. The left press is among them, so a full click does not bring the window
  // up twice.
  const E nothing[] = {
      {E::Kind::Click, B::Right, S::Up},      {E::Kind::Click, B::Right, S::Down},
      {E::Kind::Click, B::Left, S::Down},     {E::Kind::Click, B::Middle, S::Up},
      {E::Kind::DoubleClick, B::Left, S::Up}, {E::Kind::Enter, B::Left, S::Up},
      {E::Kind::Move, B::Left, S::Up},        {E::Kind::Leave, B::Left, S::Up},
  };
  for (const auto& e : nothing) l.be().tray_icon_event(e);
  EXPECT_EQ(l.be().window("main").show_order, before);
  EXPECT_FALSE(l.be().window("main").visible);
  EXPECT_TRUE(l.be().message_boxes().empty());
  EXPECT_TRUE(l.be().running());

  // A left click, reported on release, brings the window up.
  l.be().tray_icon_event({E::Kind::Click, B::Left, S::Up});
  // The snapshot from the start of the case still serves, because nothing above was to add a step:
  // the three steps must come from this click alone.
  EXPECT_EQ(new_steps(before, l.be().window("main").show_order),
            (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// Quit from the tray does not depend on closeToTray: without a game both settings end the launcher
// unasked, and with a game the question comes even though the setting is on, where closing the
// window would only hide it.
TEST_F(ShellTest, TrayQuitTable) {
  struct Row {
    const char* name;
    bool close_to_tray;
    bool game;
    uint32_t answer;
    bool asks;
    bool ends;
  };
  const Row rows[] = {
      {"no game", true, false, 7, false, true}, {"no game, tray off", false, false, 7, false, true},
      {"game, No", true, true, 7, true, false}, {"game, box not shown", true, true, 0, true, false},
      {"game, Yes", true, true, 6, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    game::GAME_RUNNING.store(false);
    LauncherOptions options;
    options.roaming_files = {settings_file(r.close_to_tray)};
    HeadlessLauncher l(options);
    l.be().queue_message_box_answer(r.answer);
    game::GAME_RUNNING.store(r.game);
    auto before = l.be().window("main").show_order;
    l.be().click_tray_item("quit");
    expect_quit_question(l.be().message_boxes(), r.asks);
    auto steps = new_steps(before, l.be().window("main").show_order);
    // Neither ending nor staying may pass through the tray: whatever closeToTray says, quit must
    // not hide the window.
    EXPECT_TRUE(std::find(steps.begin(), steps.end(), "hide") == steps.end());
    if (r.ends) {
      EXPECT_TRUE(wait_until([&] { return !l.be().running(); }, 10s));
      EXPECT_EQ(l.stop(), 0);
      auto log = read_text(l.log_dir() / "launcher.log");
      EXPECT_EQ(log.find("launcher closing, closing the game") != std::string::npos, r.game) << log;
    } else {
      // Leaves time for a wrongly started end to show, since the launcher stops with a delay.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(l.be().running());
      EXPECT_TRUE(l.be().window("main").visible);
    }
  }
}

// ---- open_launcher ------------------------------------------------------------

// Waits for an open_launcher call and carries the manual clock over each of
// its pauses between attempts: each pause must hold the next attempt back for
// its whole length, and only the attempts after the first wait for one.
// `attempts` counts the site's requests when the site can see them.
CallResult drive_site_check(HeadlessLauncher& l, framework::ManualClock& clock,
                            const std::shared_ptr<std::optional<CallResult>>& call,
                            const std::function<size_t()>& attempts, size_t* pauses) {
  // Pauses fully passed so far. Before pause 3 it is 2, and the site must have seen 3 requests.
  size_t seen = 0;
  // A limit in real time. The manual clock moves only further down in this loop, so it could not
  // end a call that hangs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    bool done = false;
    // The answer is written on the main thread, so it is looked at there and needs no lock.
    l.be().run_on_main_sync([&] { done = call->has_value(); });
    if (done) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "open_launcher did not answer";
      return {};
    }
    // No pause yet: an attempt is still under way or the answer is about to be written. Real time
    // has to pass for either, so the manual clock is left alone.
    if (!pause_sleeps(clock)) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    // `attempts` may be empty, for a site that is down or a caller that does its own counting; the
    // request checks are then skipped and only the pauses are followed.
    const size_t before = attempts ? attempts() : 0;
    if (attempts) {
      EXPECT_EQ(before, seen + 1) << "one attempt before pause " << seen + 1;
    }
    // 3999 of the 4000 ms: the sleeper must still be there with 1 ms left, and the site must have
    // seen no new request. A shorter pause would already have ended here.
    clock.advance(kSitePause - 1ms);
    EXPECT_TRUE(pause_sleeps(clock, 1ms)) << "pause " << seen + 1 << " ended early";
    if (attempts) {
      EXPECT_EQ(attempts(), before) << "an attempt went ahead of its pause";
    }
    // The last millisecond ends the pause. A sleeper with the full 4 s ahead then appears only
    // when the next pause begins, so one pause is not counted twice.
    clock.advance(1ms);
    ++seen;
  }
  if (pauses) *pauses = seen;
  CallResult result;
  // Copied on the main thread as well, for the same reason as the check above.
  l.be().run_on_main_sync([&] { result = **call; });
  return result;
}

// Adds a manual clock, a loopback site and a launcher pointed at it. The clock and the site are in
// place before the launcher is built, and open() makes one open_launcher call and carries the
// clock through its pauses. Hits add up in the service, so a second call in a case needs
// clear_hits() first or the count of attempts is off.
class OpenLauncherTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    clock_ = framework::manual_clock();
    framework::set_clock(clock_);
    service_ =
        std::make_unique<FakeService>(testsupport::free_loopback_port(), testsupport::free_loopback_port());
    // A fatal failure here skips the test's body, but TearDown still runs; resetting the launcher_
    // that was never made does nothing.
    ASSERT_TRUE(service_->start()) << "the loopback stand-in could not listen";
    LauncherOptions options;
    options.site_url = service_->site_url();
    options.api_url = service_->api_url();
    launcher_ = std::make_unique<HeadlessLauncher>(options);
  }
  void TearDown() override {
    // The launcher goes first, while the site it talks to and the manual clock it runs on are
    // still there. The base class puts the real clock back last.
    launcher_.reset();
    service_.reset();
    ShellTest::TearDown();
  }
  // Pass site_up = false when the service is stopped: it cannot count requests then, so only the
  // pauses are checked.
  framework::headless::CallResult open(size_t* pauses = nullptr, bool site_up = true) {
    auto call = launcher_->be().invoke_async("main", "open_launcher", util::Json::object());
    std::function<size_t()> attempts;
    if (site_up) attempts = [this] { return service_->hits("/app").size(); };
    return drive_site_check(*launcher_, *clock_, call, attempts, pauses);
  }
  std::string app_url() const { return service_->site_url() + "/app"; }

  std::shared_ptr<framework::ManualClock> clock_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<HeadlessLauncher> launcher_;
};

// Any answer below 500 counts as up, redirects and client errors included; 500 to 599 lead to
// another attempt, six at most. All rows share one launcher and one site.
TEST_F(OpenLauncherTest, SiteCheckTable) {
  struct Row {
    const char* name;
    std::vector<int> statuses;
    size_t requests;
    bool ok;
  };
  const Row rows[] = {
      {"200", {200}, 1, true},
      {"404 counts as up", {404}, 1, true},
      {"403 counts as up", {403}, 1, true},
      {"302 is not followed and counts as up", {302}, 1, true},
      {"499 counts as up", {499}, 1, true},
      {"503, 503, 200", {503, 503, 200}, 3, true},
      {"five 500s, then 404 on the last attempt", {500, 500, 500, 500, 500, 404}, 6, true},
      {"502 six times", {502, 502, 502, 502, 502, 502}, 6, false},
      {"500 to 599 all count as down", {500, 501, 504, 505, 511, 599}, 6, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    service_->clear_hits();
    service_->script_app_statuses(r.statuses, 503);
    // Navigations of earlier successful rows stay in the list, so the row is judged by the
    // difference: one more on success, none on failure.
    auto navigations = launcher_->be().window("main").navigations.size();
    size_t pauses = 0;
    auto answer = open(&pauses);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, r.ok);
    EXPECT_EQ(util::to_compact_json(answer.value),
              r.ok ? "null" : util::to_compact_json(util::Json(kUnreachable)));

    auto hits = service_->hits("/app");
    ASSERT_EQ(hits.size(), r.requests);
    // Pauses lie between attempts only: 503, 503, 200 makes 3 requests and 2 pauses. After the
    // sixth failure the answer comes at once, without a sixth pause.
    EXPECT_EQ(pauses, r.requests - 1);
    for (const auto& h : hits) {
      EXPECT_EQ(h.method, "GET");
      // The check goes out bare: no cookie and no authorization header may reach the site with it.
      EXPECT_EQ(h.headers.count("cookie"), 0u);
      EXPECT_EQ(h.headers.count("authorization"), 0u);
    }
    auto w = launcher_->be().window("main");
    if (r.ok) {
      ASSERT_EQ(w.navigations.size(), navigations + 1);
      EXPECT_EQ(w.navigations.back(), app_url());
      EXPECT_EQ(w.url, app_url());
    } else {
      EXPECT_EQ(w.navigations.size(), navigations);
    }
  }
}

// A refused connection is treated like a 5xx answer. No requests can be counted here, so the five
// pauses stand for the six attempts.
TEST_F(OpenLauncherTest, SiteDownAnswersAfterSixAttempts) {
  service_->stop();
  size_t pauses = 0;
  auto answer = open(&pauses, /*site_up=*/false);
  ASSERT_TRUE(answer.answered);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, util::Json(kUnreachable));
  EXPECT_EQ(pauses, 5u);
  // rfind with position 0 can match only at the very start, so this tests for the prefix.
  EXPECT_EQ(launcher_->be().window("main").url.rfind("mavren-app://", 0), 0u) << "the start page stays";

  // A fresh call is a fresh check: up again, the next call succeeds at once.
  ASSERT_TRUE(service_->start());
  service_->clear_hits();
  auto again = open();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(service_->hits("/app").size(), 1u);
  EXPECT_EQ(launcher_->be().window("main").url, app_url());
}

// The site answers on the first attempt and only the navigation fails. The page gets the same
// message as for a site that is down, and the single request shows that this failure is not
// retried.
TEST_F(OpenLauncherTest, RefusedNavigationIsAFailure) {
  launcher_->be().fail_window_op("navigate", "navigation refused");
  auto answer = open();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, util::Json(kUnreachable));
  EXPECT_EQ(service_->hits("/app").size(), 1u);
}

TEST_F(OpenLauncherTest, CallsRunSideBySide) {
  // A finished call leaves an idle worker behind; two new calls must still
  // get a worker each.
  ASSERT_TRUE(open().ok);
  // Real time, not the manual clock: it lets the worker of the finished call become idle before
  // the two new calls arrive.
  std::this_thread::sleep_for(100ms);
  service_->clear_hits();
  // Held requests keep both workers busy. If the second call had to wait for the first one's
  // worker, the site would see one request and the wait below would run out: its 5 s are less than
  // the 8 s after which a request is given up.
  service_->set_app_hang(true);
  auto first = launcher_->be().invoke_async("main", "open_launcher", util::Json::object());
  auto second = launcher_->be().invoke_async("main", "open_launcher", util::Json::object());
  // Both requests are in flight at once.
  EXPECT_TRUE(wait_until([&] { return service_->hits("/app").size() >= 2; }, 5s));
  service_->set_app_hang(false);
  // The answers are written on the main thread; read them there.
  ASSERT_TRUE(wait_until(
      [&] {
        bool done = false;
        launcher_->be().run_on_main_sync([&] { done = first->has_value() && second->has_value(); });
        return done;
      },
      10s));
  EXPECT_TRUE((*first)->ok);
  EXPECT_TRUE((*second)->ok);
  // One request for each call: neither attempt timed out and was made again.
  EXPECT_EQ(service_->hits("/app").size(), 2u);
}

// The limit of one site request, shortened here; the launcher's own is
// SITE_REQUEST_TIMEOUT.
constexpr auto kShortRequestTimeout = 2s;

// The case below passes its own shorter limit and would not notice a change to the launcher's, so
// the value is pinned here.
TEST_F(OpenLauncherTest, TheLauncherGivesARequestEightSeconds) {
  EXPECT_EQ(std::chrono::milliseconds(mavren::SITE_REQUEST_TIMEOUT), 8s);
}

// The limit of a request is real time (libcurl's): one hung attempt is
// abandoned at the limit and the next attempt goes on.
TEST_F(OpenLauncherTest, HungRequestIsAbandonedAtTheTimeOut) {
  service_->set_app_hang(true);
  const mavren::ServiceConfig config = testsupport::config_for(*service_);
  // The same form that invoke_async returns, so drive_site_check can follow this call too.
  auto call = std::make_shared<std::optional<CallResult>>();
  // libcurl's limit runs from before the request reaches the site.
  const auto called = std::chrono::steady_clock::now();
  // Calls the function directly, as this lets the test pass its own limit. It needs a thread of
  // its own, because the call blocks through the hung request and the pause while the test moves
  // the clock.
  std::jthread worker([this, call, config] {
    auto done = mavren::open_launcher(config, launcher_->main_window(), kShortRequestTimeout);
    CallResult result;
    result.ok = done.has_value();
    result.value = done ? util::Json() : util::Json(done.error().message);
    result.answered = true;
    // Written on the main thread, because drive_site_check reads it there. The reference to
    // `result` holds, since the call returns only after the copy is made.
    launcher_->be().run_on_main_sync([&] { *call = result; });
  });
  ASSERT_TRUE(wait_until([&] { return service_->hits("/app").size() >= 1; }, 30s));
  // The abandoned attempt is followed by the pause before the next one.
  ASSERT_TRUE(wait_until([&] { return pause_sleeps(*clock_); }, 60s));
  // The pause must not begin before the limit has passed, or the attempt ended for some other
  // reason. 100 ms are allowed for differences between the clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - called, kShortRequestTimeout - 100ms);
  // The second attempt cannot start until the clock moves, so the site is sure to answer normally
  // by then.
  service_->set_app_hang(false);
  size_t pauses = 0;
  auto answer = drive_site_check(*launcher_, *clock_, call, {}, &pauses);
  EXPECT_TRUE(answer.ok);
  // The pause already found sleeping above is the one counted here: one hung attempt, one pause,
  // one good attempt.
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(service_->hits("/app").size(), 2u);
  EXPECT_EQ(launcher_->be().window("main").url, app_url());
}

// A site that sends an answer's headers and then holds the connection with
// the body still to come, until it is destroyed.
class StalledBodySite {
 public:
  // Port 0 lets the system choose a free port, which getsockname reads back. If a step fails, no
  // thread is started and port() stays 0, which the test checks. The thread starts last, when all
  // the members it uses are set up.
  explicit StalledBodySite(int status) : head_(head(status)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledBodySite() {
    // The flag is set first, then the shutdown wakes a thread blocked in accept4. The listening
    // socket is closed only after the join, so its number cannot be reused while the thread may
    // still pass it to accept4.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Connections stay open until here. Closing one earlier would end the body for the client, and
    // the stall would be gone.
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  // Announces 1000000 bytes and carries two of them, so a client that reads the body to its end
  // waits for the rest in vain.
  static std::string head(int status) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/html\r\nContent-Length: 1000000\r\n\r\n<!";
  }
  // One connection at a time: read the request, count it, send the head, then go back to accept
  // and leave the connection open.
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      clients_.push_back(c);
      std::string request;
      char buf[4096];
      // A request may come in pieces, so reading goes on until the blank line that ends its
      // headers, or until the client closes or an error occurs.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // Counted before the head is sent: once the launcher has a status and begins its pause, the
      // request is already in the number that drive_site_check compares.
      ++requests_;
      (void)::send(c, head_.data(), head_.size(), MSG_NOSIGNAL);
    }
  }
  std::string head_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the serving thread is still counting.
  std::atomic<int> requests_{0};
  std::vector<int> clients_;  // only the serving thread adds, the destructor reads after join
};

// Only the status counts: a body that is slow to come (or never comes) is not
// waited for, so it neither uses up the 8 s of a request nor hides the status.
TEST_F(ShellTest, SiteCheckDoesNotWaitForTheBody) {
  auto clock = framework::manual_clock();
  framework::set_clock(clock);
  struct Row {
    int status;
    bool ok;
    int requests;
  };
  // A 503 must be retried although its body never ends: six requests show that the status got
  // through each time.
  for (const Row& r : {Row{200, true, 1}, Row{404, true, 1}, Row{503, false, 6}}) {
    SCOPED_TRACE(r.status);
    // A new site for each row, so its count starts at zero. It is declared before the launcher and
    // so outlives it.
    StalledBodySite site(r.status);
    ASSERT_NE(site.port(), 0);
    LauncherOptions options;
    options.site_url = "http://127.0.0.1:" + std::to_string(site.port());
    options.api_url = options.site_url;
    HeadlessLauncher l(options);
    auto started = std::chrono::steady_clock::now();
    size_t pauses = 0;
    auto answer = drive_site_check(
        l, *clock, l.be().invoke_async("main", "open_launcher", util::Json::object()),
        [&] { return static_cast<size_t>(site.requests()); }, &pauses);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(pauses, static_cast<size_t>(r.requests - 1));
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.ok, r.ok) << util::to_compact_json(answer.value);
    EXPECT_EQ(site.requests(), r.requests);
    // Below the 8 s limit of a request, so even one attempt that waited for its body until the
    // limit would fail here. The pauses run on the manual clock and add next to nothing.
    EXPECT_LT(took, 6s) << "a request waited for its body";
    if (r.ok) {
      EXPECT_EQ(l.be().window("main").url, options.site_url + "/app");
    }
  }
}

}  // namespace
