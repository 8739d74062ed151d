// The command surface through the headless bridge: every command with good
// and bad arguments, the exact answers and texts the page receives.
#include <gtest/gtest.h>

#include <chrono>

#include "commands/registry.h"
#include "framework/types.h"
#include "identity/identity.h"
#include "support/fake_service.h"
#include "support/headless_launcher.h"

using testsupport::HeadlessLauncher;
using util::Json;

namespace {

// The font status of a fresh user with no game.
constexpr const char* kNoFonts =
    R"({"selectedId":null,"downloadedIds":[],"gameInstalled":false,"gameRunning":false,"gameUi":"unknown","customFonts":[]})";
// The quotes are part of the value because answers are compared as JSON text. It is an object of
// its own, not a temporary, because the table of cases keeps a pointer into it.
const std::string kVersionAnswer = "\"" + std::string(mavren::LAUNCHER_VERSION) + "\"";
// A fresh user has no Steam and no saved game folder.
constexpr const char* kNoSteamStatus =
    R"({"platform":"windows","appId":4465480,"steamInstalled":false,"gameInstalled":false,"gcInstalled":false,)"
    R"("activeSteamId":null,"steamAccountMatches":null,"canLaunch":false,"steamPath":null,"gamePath":null,)"
    R"("searchedPaths":[],"installIssue":"not-found"})";

// The texts are borrowed pointers, so whatever they point to has to outlive the table. The answer
// is compact JSON in the exact order of its members; a rejection is a JSON string and therefore
// carries its own quotes.
struct Case {
  const char* name;
  const char* command;
  const char* args;  // JSON text
  bool ok;
  const char* answer;  // JSON text of the answer or rejection
};

// One launcher serves every test of this suite, so toasts, opened links, window state and saved
// settings carry over from one test to the next. A test that counts something compares with the
// count it found at its start, and one that makes the backend fail has to switch the failure off
// again.
class CommandsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not once per test; the tests of the other suites
  // below start launchers of their own.
  static void SetUpTestSuite() { launcher_ = new HeadlessLauncher(); }
  static void TearDownTestSuite() {
    delete launcher_;
    launcher_ = nullptr;
  }
  // Sends a command as the main window's page and waits for its answer. Arguments that do not
  // parse are a mistake in the test: they are reported, and the call still goes out with an empty
  // object so that there is a result to return.
  static framework::headless::CallResult call(const std::string& cmd, const std::string& args_json) {
    auto args = util::parse_json_strict(args_json);
    EXPECT_TRUE(args.has_value()) << args_json;
    return launcher_->be().invoke("main", cmd, args ? *args : Json::object());
  }
  static HeadlessLauncher* launcher_;
};
HeadlessLauncher* CommandsTest::launcher_ = nullptr;

// The wording shows how far a call got. "invalid args" comes from the reader, before the command's
// body runs; a plain sentence such as "Sign in again to start the game." comes from the body, so
// the arguments were accepted. That is how the launch cases with an empty request, a null id or
// the array form prove that those forms are valid, although no game can start here.
TEST_F(CommandsTest, AnswersAndArgumentFaults) {
  // The seconds are a u8: 0 and 255 pass, 256 and -1 do not. A missing request is fine for
  // launcher_status and set_presence but refused by launch_csgo and join_match, which also refuse
  // unknown members where set_presence ignores them. A fault deep inside a request is still
  // reported under the top argument's name, as with `hz` in the resolution. Commands that do not
  // exist get the ACL sentence whatever they are called.
  const Case cases[] = {
      {"version", "launcher_version", "{}", true, kVersionAnswer.c_str()},
      {"ready", "shell_ready", "{}", true, "null"},
      {"ready again", "shell_ready", "{}", true, "null"},
      {"running", "game_running", "{}", true, "false"},
      {"toast 0", "notify_match_found", R"({"seconds":0})", true, "null"},
      {"toast 255", "notify_match_found", R"({"seconds":255})", true, "null"},
      {"toast 256", "notify_match_found", R"({"seconds":256})", false,
       R"("invalid args `seconds` for command `notify_match_found`: invalid value: integer `256`, expected u8")"},
      {"toast -1", "notify_match_found", R"({"seconds":-1})", false,
       R"("invalid args `seconds` for command `notify_match_found`: invalid value: integer `-1`, expected u8")"},
      {"toast 2.5", "notify_match_found", R"({"seconds":2.5})", false,
       R"("invalid args `seconds` for command `notify_match_found`: invalid type: floating point `2.5`, expected u8")"},
      {"toast string", "notify_match_found", R"({"seconds":"5"})", false,
       R"("invalid args `seconds` for command `notify_match_found`: invalid type: string \"5\", expected u8")"},
      {"toast null", "notify_match_found", R"({"seconds":null})", false,
       R"("invalid args `seconds` for command `notify_match_found`: invalid type: null, expected u8")"},
      {"toast missing", "notify_match_found", "{}", false,
       R"("invalid args `seconds` for command `notify_match_found`: command notify_match_found missing required key seconds")"},
      // No session cookie (and no updater key, so no update check request):
      // the game-token request's sentence.
      {"launch without request", "launch_csgo", "{}", false,
       R"("invalid args `request` for command `launch_csgo`: command launch_csgo missing required key request")"},
      {"launch empty request", "launch_csgo", R"({"request":{}})", false,
       R"("Sign in again to start the game.")"},
      {"launch null id", "launch_csgo", R"({"request":{"expectedSteamId":null}})", false,
       R"("Sign in again to start the game.")"},
      {"launch unknown key", "launch_csgo", R"({"request":{"steamId":"1"}})", false,
       R"("invalid args `request` for command `launch_csgo`: unknown field `steamId`, expected `expectedSteamId`")"},
      {"launch array form", "launch_csgo", R"({"request":["7656"]})", false,
       R"("Sign in again to start the game.")"},
      {"launch short array", "launch_csgo", R"({"request":[]})", false,
       R"("invalid args `request` for command `launch_csgo`: invalid length 0, expected struct LaunchRequest with 1 element")"},
      {"launch null request", "launch_csgo", R"({"request":null})", false,
       R"("invalid args `request` for command `launch_csgo`: invalid type: null, expected struct LaunchRequest")"},
      {"status no request", "launcher_status", "{}", true, kNoSteamStatus},
      {"status null request", "launcher_status", R"({"request":null})", true, kNoSteamStatus},
      {"status null id", "launcher_status", R"({"request":{"expectedSteamId":null}})", true, kNoSteamStatus},
      {"status bad id type", "launcher_status", R"({"request":{"expectedSteamId":5}})", false,
       R"("invalid args `request` for command `launcher_status`: invalid type: integer `5`, expected a string")"},
      {"presence none", "set_presence", "{}", true, "null"},
      {"presence null", "set_presence", R"({"request":null})", true, "null"},
      {"presence no details", "set_presence", R"({"request":{"state":"x"}})", false,
       R"("invalid args `request` for command `set_presence`: missing field `details`")"},
      {"presence null details", "set_presence", R"({"request":{"details":null}})", false,
       R"("invalid args `request` for command `set_presence`: invalid type: null, expected a string")"},
      {"presence unknown ignored", "set_presence", R"({"request":{"details":"In a match","mood":"great"}})",
       true, "null"},
      {"presence party 256", "set_presence", R"({"request":{"details":"ab","partySize":256}})", false,
       R"("invalid args `request` for command `set_presence`: invalid value: integer `256`, expected u8")"},
      {"presence string", "set_presence", R"({"request":"hello"})", false,
       R"("invalid args `request` for command `set_presence`: invalid type: string \"hello\", expected struct PresenceRequest")"},
      {"steam capital", "open_steam", R"({"page":"Install"})", false,
       R"("invalid args `page` for command `open_steam`: unknown variant `Install`, expected `install` or `client`")"},
      {"steam number", "open_steam", R"({"page":1})", false,
       R"("invalid args `page` for command `open_steam`: invalid type: integer `1`, expected string or map")"},
      {"external refused", "open_external", R"({"url":"https://evil.example/"})", false,
       R"("That link can't be opened from the launcher.")"},
      {"external http", "open_external", R"({"url":"http://discord.com/"})", false,
       R"("That link can't be opened from the launcher.")"},
      {"external missing", "open_external", "{}", false,
       R"("invalid args `url` for command `open_external`: command open_external missing required key url")"},
      {"directory missing", "set_game_directory", "{}", false,
       R"("invalid args `directory` for command `set_game_directory`: command set_game_directory missing required key directory")"},
      {"select none", "select_font_pack", "{}", true, kNoFonts},
      {"select null", "select_font_pack", R"({"id":null})", true, kNoFonts},
      {"select number", "select_font_pack", R"({"id":1})", false,
       R"("invalid args `id` for command `select_font_pack`: invalid type: integer `1`, expected a string")"},
      {"remove without id", "remove_custom_font", "{}", false,
       R"("invalid args `id` for command `remove_custom_font`: command remove_custom_font missing required key id")"},
      {"download without id", "download_font_pack", "{}", false,
       R"("invalid args `id` for command `download_font_pack`: command download_font_pack missing required key id")"},
      {"import without data", "import_font_pack", "{}", false,
       R"("invalid args `data` for command `import_font_pack`: command import_font_pack missing required key data")"},
      {"join without request", "join_match", "{}", false,
       R"("invalid args `request` for command `join_match`: command join_match missing required key request")"},
      {"join unknown key", "join_match", R"({"request":{"matchId":"1","x":2}})", false,
       R"("invalid args `request` for command `join_match`: unknown field `x`, expected `matchId`")"},
      {"save null settings", "save_launcher_settings",
       R"({"request":{"settings":null,"startWithWindows":false}})", false,
       R"("invalid args `request` for command `save_launcher_settings`: invalid type: null, expected struct LauncherSettings")"},
      {"save missing flag", "save_launcher_settings", R"({"request":{"settings":{}}})", false,
       R"("invalid args `request` for command `save_launcher_settings`: missing field `startWithWindows`")"},
      {"save capital mode", "save_launcher_settings",
       R"({"request":{"settings":{"displayMode":"Fullscreen"},"startWithWindows":false}})", false,
       R"("invalid args `request` for command `save_launcher_settings`: unknown variant `Fullscreen`, expected one of `default`, `fullscreen`, `windowed`, `borderless`")"},
      {"save unknown in resolution", "save_launcher_settings",
       R"({"request":{"settings":{"resolution":{"width":1920,"height":1080,"hz":60}},"startWithWindows":false}})",
       false,
       R"("invalid args `request` for command `save_launcher_settings`: unknown field `hz`, expected `width` or `height`")"},
      {"workshop", "workshop_status", "{}", true, "[]"},
      {"fonts", "font_status", "{}", true, kNoFonts},
      {"update status", "launcher_update_status", "{}", true,
       R"({"status":"current","version":null,"downloaded":0,"total":null,"error":null,"gameRunning":false})"},
      {"login", "start_launcher_login", "{}", true, R"({"opened":true})"},
      // No session cookie: the game-token request's sentence.
      {"sync", "sync_workshop", "{}", false, R"("Sign in again to start the game.")"},
      {"logs upload without a sign-in", "send_launcher_logs", "{}", false,
       R"("Sign in again to start the game.")"},
      // This launcher has no updater key: the check fails before any request.
      {"install update", "install_launcher_update", "{}", false,
       R"("Could not check for updates. Check your connection and try again.")"},
      {"unknown command", "game_config", "{}", false, R"("Command game_config not allowed by ACL")"},
      {"misspelt command", "launch_csg0", "{}", false, R"("Command launch_csg0 not allowed by ACL")"},
  };
  // The rows run in order against the same launcher, so a later row sees what earlier ones did;
  // "ready again" relies on that to show that a second shell_ready is accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.command, c.args);
    // A call that was never answered has no result worth comparing, so the test stops here instead
    // of reporting misleading differences.
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.ok);
    // Comparing the text and not the parsed value also fixes the order of the members and the ones
    // that are null, which is exactly what the page receives.
    EXPECT_EQ(util::to_compact_json(r.value), c.answer);
  }
}

// Covers the two forms of the toast's text: 0 seconds gives the sentence without a number, 1 gives
// the one that names the time.
TEST_F(CommandsTest, MatchToastTexts) {
  // Other tests of the suite show toasts too, the table above among them, so the positions below
  // are counted from here.
  auto before = launcher_->be().toasts().size();
  ASSERT_TRUE(call("notify_match_found", R"({"seconds":0})").ok);
  ASSERT_TRUE(call("notify_match_found", R"({"seconds":1})").ok);
  auto toasts = launcher_->be().toasts();
  // Has to stop the test on failure, because the lines below index the list at `before` and
  // `before + 1`.
  ASSERT_EQ(toasts.size(), before + 2);
  EXPECT_EQ(toasts[before].title, "Match found");
  EXPECT_EQ(toasts[before].body, "Accept before the timer runs out.");
  EXPECT_EQ(toasts[before + 1].body, "Accept within 1 seconds.");
  EXPECT_EQ(toasts[before].app_id, "com.mavrencsgo.launcher");
  // A refused argument shows no toast.
  call("notify_match_found", R"({"seconds":256})");
  // Still two more than at the start: 256 does not fit the argument's type, so the command's body,
  // which would show the toast, never ran.
  EXPECT_EQ(launcher_->be().toasts().size(), before + 2);
  // The toast's own error text reaches the page unchanged.
  launcher_->be().fail_toasts("Failed to execute child process \"dbus-launch\"");
  auto failed = call("notify_match_found", R"({"seconds":5})");
  // The launcher is shared, so the failure is lifted right after the one call that needs it;
  // otherwise every later toast in the suite would fail as well.
  launcher_->be().fail_toasts(std::nullopt);
  EXPECT_FALSE(failed.ok);
  // The rejection is the bare text, with no prefix naming the command, which tells it apart from
  // an argument fault.
  EXPECT_EQ(failed.value, Json("Failed to execute child process \"dbus-launch\""));
}

// A member given twice is the argument reader's fault, answered with its
// text before the body runs; a key twice in an argument no command reads
// changes nothing.
TEST_F(CommandsTest, AMemberGivenTwiceGetsTheReadersText) {
  // Unlike in the table above, the answer here is plain text that gets wrapped in a JSON string
  // for the comparison. A null answer means that only success or failure is checked.
  struct TwiceCase {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;
  };
  // The message names two places: the top argument that was being read and the member that was
  // repeated. For `width` given twice inside the resolution these are `request` and `width`; for
  // `seconds` both are the same. The plugin:event|listen row shows that the framework's own
  // commands answer alike, and shell_ready, which reads no arguments, succeeds in spite of its
  // repeated key.
  const TwiceCase cases[] = {
      {"launch_csgo", R"({"request":{"expectedSteamId":"1","expectedSteamId":"2"}})", false,
       "invalid args `request` for command `launch_csgo`: duplicate field `expectedSteamId`"},
      {"save_launcher_settings",
       R"({"request":{"settings":{"resolution":{"width":1,"width":2,"height":3}},"startWithWindows":false}})",
       false, "invalid args `request` for command `save_launcher_settings`: duplicate field `width`"},
      {"notify_match_found", R"({"seconds":1,"seconds":2})", false,
       "invalid args `seconds` for command `notify_match_found`: duplicate field `seconds`"},
      {"plugin:event|listen", R"({"event":"x","event":"y","handler":1})", false,
       "invalid args `event` for command `plugin:event|listen`: duplicate field `event`"},
      {"shell_ready", R"({"x":1,"x":2})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The arguments go in as raw text. A parsed object holds each key once, so the repetition
    // would be lost before the launcher could see it.
    auto r = launcher_->be().invoke_args_text("main", c.command, c.args);
    EXPECT_EQ(r.ok, c.ok);
    if (c.answer) {
      EXPECT_EQ(r.value, Json(c.answer));
    }
  }
}

// A bytes payload has no named members, so the command fails at the first key it asks for, with a
// text that says so instead of calling the key missing.
TEST_F(CommandsTest, BytesPayloadIsRefusedPerKey) {
  auto r = launcher_->be().invoke_bytes("main", "notify_match_found", "AAEC");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value,
            Json("invalid args `seconds` for command `notify_match_found`: command notify_match_found "
                 "expected a value for key seconds but the IPC call used a bytes payload"));
  // A command without arguments does not read the payload.
  EXPECT_TRUE(launcher_->be().invoke_bytes("main", "launcher_version", "AAEC").ok);
}

TEST_F(CommandsTest, SteamAndExternalLinksOpenWithTheShell) {
  ASSERT_TRUE(call("open_steam", R"({"page":"install"})").ok);
  ASSERT_TRUE(call("open_steam", R"({"page":"client"})").ok);
  // The host is written in mixed case on purpose. It must pass the check of permitted links, and
  // it is opened in lower case, as discord.gg.
  ASSERT_TRUE(call("open_external", R"({"url":"https://Discord.GG/mavren"})").ok);
  std::vector<std::string> targets;
  // The commands answer before the opener has been recorded, so the list is polled every 20 ms for
  // at most 5 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // The recorded list is read in full on every round, so the copy starts empty each time;
    // otherwise the same link would be counted again and again.
    targets.clear();
    for (auto& argv : launcher_->opened())
      if (argv.size() == 2) targets.push_back(argv[1]);
    if (targets.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Searched for and not compared by position, since the openers run on their own and may be
  // recorded in any order, among links from other tests.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "steam://install/4465480"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "steam://open/main"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "https://discord.gg/mavren"), targets.end());
}

// The steps build on each other in one window: fullscreen on and off, a drag, minimising, a
// failing minimise, and last the close, which leaves the window hidden for whatever runs after it
// in this suite.
TEST_F(CommandsTest, WindowCommands) {
  auto& be = launcher_->be();
  // The command answers the state it has switched to, true and then false. The second call also
  // puts the window back as it was found.
  auto first = call("toggle_launcher_fullscreen", "{}");
  auto second = call("toggle_launcher_fullscreen", "{}");
  EXPECT_EQ(first.value, Json(true));
  EXPECT_EQ(second.value, Json(false));
  // The backend keeps a running count of drags, so the test looks for one more than before and not
  // for a fixed number.
  int drags = be.window("main").drags;
  EXPECT_TRUE(call("start_launcher_drag", "{}").ok);
  EXPECT_EQ(be.window("main").drags, drags + 1);
  EXPECT_TRUE(call("minimize_launcher", "{}").ok);
  EXPECT_TRUE(be.window("main").minimized);
  // The backend's own error has to reach the page word for word. The failure is lifted again
  // straight after the call because the launcher is shared.
  be.fail_window_op("minimize", "the window is gone");
  auto failed = call("minimize_launcher", "{}");
  be.fail_window_op("minimize", std::nullopt);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, Json("the window is gone"));
  // closeToTray is on by default: close hides and keeps the process.
  ASSERT_TRUE(be.window("main").visible);
  // Minimised and visible are separate flags: the window was minimised above and still counts as
  // visible until this call hides it.
  EXPECT_TRUE(call("close_launcher", "{}").ok);
  EXPECT_FALSE(be.window("main").visible);
  // Separates hiding to the tray from quitting, which would also make the window disappear.
  EXPECT_TRUE(be.running());
}

// Reads the settings of a fresh user, saves an empty settings object and expects the very same
// view back. It relies on no other test of the suite having saved anything; the save calls in the
// table above are all refused by the argument reader.
TEST_F(CommandsTest, SettingsRoundTrip) {
  auto view = call("launcher_settings", "{}");
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(
      util::to_compact_json(view.value),
      R"({"settings":{"resolution":null,"displayMode":"default","launchOptions":"","afterLaunch":"minimize",)"
      R"("closeToTray":true,"discordPresence":true,"autoUpdate":true},"startWithWindows":false,)"
      R"("startWithWindowsSupported":true})");
  // Every member of the settings may be left out and then takes its default, whereas
  // startWithWindows has to be given, as the "save missing flag" case shows. The answer to a save
  // is the complete view, not just an acknowledgement.
  auto saved = call("save_launcher_settings", R"({"request":{"settings":{},"startWithWindows":false}})");
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, view.value);
}

}  // namespace

// A slow asynchronous command must not hold up a synchronous one: open_launcher
// against a site that never answers is still pending while game_running answers.
TEST(CommandsAsync, SlowTaskDoesNotDelaySyncCommands) {
  uint16_t port = testsupport::free_loopback_port();
  testsupport::FakeService site(port);
  ASSERT_TRUE(site.start());
  // Switched on before the launcher exists, so no request for /app can slip through and be
  // answered early.
  site.set_app_hang(true);
  testsupport::LauncherOptions options;
  options.site_url = site.site_url();
  HeadlessLauncher launcher(options);
  // Returns at once with a slot that stays empty until the command is answered; the test reads it
  // at the end to see whether the command is still running.
  auto pending = launcher.be().invoke_async("main", "open_launcher", Json::object());
  // The site check has reached the hanging site.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Without this wait the quick command might be timed before the slow one had begun, and the test
  // would pass without showing anything.
  while (site.hits("/app").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(site.hits("/app").empty());
  auto start = std::chrono::steady_clock::now();
  auto r = launcher.be().invoke("main", "game_running", Json::object());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok);
  // The bound is wide enough for a slow machine. If the two commands shared a thread, game_running
  // would have to wait for a site that does not answer.
  EXPECT_LT(took, std::chrono::seconds(2));
  // The slow command must still be open at this point; that is what proves the two really
  // overlapped.
  EXPECT_FALSE(pending->has_value());
  // Lets the held request finish before the teardown. Locals are destroyed in reverse order, so
  // the launcher goes first, while the site it is talking to still exists.
  site.set_app_hang(false);
}

// The window commands act on the window the start left: a normal start shows
// it, a --minimized start (as from the autostart entry) keeps it hidden, and
// close_launcher then leaves it hidden with the launcher still running.
TEST(CommandsStart, WindowVisibilityFollowsTheStart) {
  // Each pass starts a launcher of its own, because the visibility under test is decided once, at
  // the start.
  for (bool minimized : {false, true}) {
    SCOPED_TRACE(minimized ? "--minimized" : "plain start");
    testsupport::LauncherOptions options;
    if (minimized) options.args.push_back("--minimized");
    HeadlessLauncher launcher(options);
    auto& be = launcher.be();
    // Read as soon as the launcher is up and before any command, so nothing but the start can have
    // shown or hidden the window.
    EXPECT_EQ(be.window("main").visible, !minimized);
    // In the minimised pass the window is hidden already, and closing it must still succeed and
    // change nothing.
    EXPECT_TRUE(be.invoke("main", "close_launcher", Json::object()).ok);
    EXPECT_FALSE(be.window("main").visible);
    // Holds for both passes: with the default settings, closing never ends the launcher, whether
    // the window was showing or not.
    EXPECT_TRUE(be.running());
  }
}
