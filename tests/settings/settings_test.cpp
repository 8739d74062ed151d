// The launcher settings against real files in a temporary folder, the
// registry stand-in in the same folder and a headless application whose
// event loop runs on its own thread, so message boxes are answered by the
// test's queue.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "framework/headless.h"
#include "logs/logs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/sha256.h"

namespace fs = std::filesystem;
using settings::AfterLaunch;
using settings::DisplayMode;
using settings::LauncherSettings;
using settings::Resolution;
using settings::SaveSettingsRequest;
using settings::SettingsError;

namespace {

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The key of the ConfirmedLaunchOptions value, which holds the SHA-256 hex digest of the trimmed
// launch options the player agreed to, not the options themselves.
constexpr const char* kConfirmKey = "Software\\MAVREN\\Launcher";
// One text covers each InvalidLaunchOptions case in the tests: too long, too many tokens or a
// refused byte. Denied tokens have their own message, which names the token.
constexpr const char* kInvalidText = "Launch options can only use letters, numbers, spaces and + - _ . : = ,";
// The sum is 0x4 + 0x30 + 0x100, so No is the default button and a stray Enter declines. Tests
// mask SETFOREGROUND out of the recorded flags before they compare with this.
constexpr uint32_t kConfirmFlags = 0x134;  // MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2

// Creates the parent folders first, since an ofstream does not. The stream is a temporary, so it
// is flushed and closed at the end of the statement and the bytes are there for the code under
// test to read next.
void spill(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A record in which every field differs from the default one.
LauncherSettings custom_record() {
  // The defaults to stay away from are no resolution, default display mode, empty options,
  // minimize after launch and three true flags. If a reader or writer drops a field, that field
  // falls back to its default and the comparison with this record fails.
  LauncherSettings s;
  s.resolution = Resolution{1920, 1080};
  s.displayMode = DisplayMode::Borderless;
  s.launchOptions = "-novid";
  s.afterLaunch = AfterLaunch::Tray;
  s.closeToTray = false;
  s.discordPresence = false;
  s.autoUpdate = false;
  return s;
}

// Takes the options already trimmed. For a saved text of "  -novid +fps_max 300 " the box shows
// "-novid +fps_max 300", so that is what a test must pass here.
std::string confirm_text(const std::string& options) {
  return "MAVREN will start the game with these launch options:\n\n" + options +
         "\n\nOnly continue if you typed them yourself.";
}

// ---- pure parts ------------------------------------------------------------

TEST(LaunchOptions, Rules) {
  // Exactly at the length limit: 512 bytes are accepted as one token, and the same string with one
  // more letter is refused.
  const std::string a512(512, 'a');
  // 48 tokens is the most accepted. tokens48 is 48 * 3 = 144 bytes with its trailing space and
  // tokens49 is 146, both far below 512, so the token count alone can refuse the second.
  std::string tokens48, tokens49;
  for (int i = 0; i < 48; ++i) tokens48 += "-x ";
  tokens49 = tokens48 + "-x";
  // Over the limits with a denied token too: the length rules come first.
  std::string long_denied = "-game " + std::string(507, 'a');
  // The 6 bytes of "-game " and 507 letters make 513, one over the limit. If the prefix changed
  // without the count, the case would no longer test the length rule.
  ASSERT_EQ(long_denied.size(), 513u);

  // An empty token list and no list mean different things here: blank text is valid and gives zero
  // tokens, while nullopt expects the parse to fail.
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> tokens;  // none: InvalidLaunchOptions
  };
  // Tokens are split on spaces and tabs. The other white space in the table, such as line breaks,
  // form feed and the no-break space, is refused, not treated as a separator. The NUL case passes
  // its length of 7, because a plain literal would end at the NUL and read as a valid "-novid".
  // The "fran" literal is cut in two so that the hex escape does not swallow the following "a".
  const std::vector<Case> cases = {
      {"", std::vector<std::string>{}},
      {" \t  ", std::vector<std::string>{}},
      {"-novid +fps_max 300", std::vector<std::string>{"-novid", "+fps_max", "300"}},
      {"  -novid\t\t-high  ", std::vector<std::string>{"-novid", "-high"}},
      {"abcXYZ019 +,-.:=_", std::vector<std::string>{"abcXYZ019", "+,-.:=_"}},
      {a512, std::vector<std::string>{a512}},
      {a512 + "a", std::nullopt},
      {tokens48, std::vector<std::string>(48, "-x")},
      {tokens49, std::nullopt},
      {long_denied, std::nullopt},
      {tokens49 + " -game", std::nullopt},
      {"-novid\n-high", std::nullopt},
      {"-novid\r-high", std::nullopt},
      {"-novid\f-high", std::nullopt},
      {"-novid\v-high", std::nullopt},
      {"+name \"x\"", std::nullopt},
      {"+exec a; quit", std::nullopt},
      {"+exec cfg/a.cfg", std::nullopt},
      {"-novid \\x", std::nullopt},
      {"-lang fran\xc3\xa7"
       "ais",
       std::nullopt},
      {"-novid\xc2\xa0-high", std::nullopt},
      {std::string("-novid\0", 7), std::nullopt},
      {"-game; csgo", std::nullopt},  // a refused byte outranks a denied token
      {"-gamex +rcon_x -game_ -tool", std::vector<std::string>{"-gamex", "+rcon_x", "-game_", "-tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = settings::parse_launch_options(c.text);
    // Tests whether tokens are expected at all, not whether the list is empty, so the blank texts
    // take this branch.
    if (c.tokens) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.tokens);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, SettingsError::Kind::InvalidLaunchOptions);
      EXPECT_EQ(got.error().text(), kInvalidText);
    }
  }
}

// Walks the production list itself, so an entry added there is covered without a change here. Each
// entry is tried as listed and in mixed case, and the error must repeat the spelling that was
// typed.
TEST(LaunchOptions, DeniedTokensInAnyCaseNamedAsTyped) {
  for (auto denied : settings::DENIED_LAUNCH_OPTIONS) {
    // Every other letter upper case, so no entry is matched by its own spelling.
    std::string typed(denied);
    // The switch flips on letters only, so punctuation does not disturb the pattern: "-game"
    // becomes "-GaMe".
    bool up = true;
    for (char& c : typed)
      if (c >= 'a' && c <= 'z') {
        if (up) c = static_cast<char>(c - 'a' + 'A');
        up = !up;
      }
    for (const std::string& t : {std::string(denied), typed}) {
      SCOPED_TRACE(t);
      // The text ends in "-game", which is denied too. An error that names t therefore shows that
      // the first denied token is the one reported, and the harmless tokens around it show that
      // the place in the text does not matter.
      auto got = settings::parse_launch_options("-novid " + t + " +fps_max 300 -game");
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (SettingsError{SettingsError::Kind::DeniedLaunchOption, t}));
      EXPECT_EQ(got.error().text(), t + " can't be used as a launch option");
    }
  }
  // This kind carries no token and its message is fixed, hence the empty second field.
  EXPECT_EQ((SettingsError{SettingsError::Kind::UnsupportedResolution, {}}).text(),
            "That resolution is not supported");
}

// These readers judge shape and type, not meaning. A 1 by 1 resolution and the options "-game ;"
// are read without error here; the save refuses such values later, as SaveChecksBeforeAsking
// shows.
TEST(SettingsJson, ArgumentReaders) {
  // The names stand in the order of the record's fields, the same order that the array form and
  // the written JSON use. A new field has to be added at the same place in all of them.
  const std::string all_fields =
      "one of `resolution`, `displayMode`, `launchOptions`, `afterLaunch`, `closeToTray`, `discordPresence`, "
      "`autoUpdate`";
  struct Case {
    std::string json;   // a SaveSettingsRequest
    std::string error;  // empty: read
  };
  // Objects may also come as arrays, matched by position. A settings array may stop early and the
  // rest take defaults, so [] and [null,"windowed"] are read. Resolution and the request itself
  // need both elements, so [1920] fails with "invalid length 1". Too many elements fail for all
  // three.
  const std::vector<Case> cases = {
      {R"({"settings":{},"startWithWindows":false})", ""},
      {R"({"startWithWindows":true,"settings":{"resolution":null}})", ""},
      {R"([{},false])", ""},
      {R"({"settings":[],"startWithWindows":false})", ""},
      {R"({"settings":[null,"windowed"],"startWithWindows":false})", ""},
      {R"({"settings":{"resolution":[1,1]},"startWithWindows":false})", ""},
      {R"({"settings":{"launchOptions":"-game ;"},"startWithWindows":false})", ""},
      {R"({"startWithWindows":false})", "missing field `settings`"},
      {R"({"settings":{}})", "missing field `startWithWindows`"},
      {R"({"settings":null,"startWithWindows":false})",
       "invalid type: null, expected struct LauncherSettings"},
      {R"({"settings":"x","startWithWindows":false})",
       "invalid type: string \"x\", expected struct LauncherSettings"},
      {R"({"settings":{},"startWithWindows":null})", "invalid type: null, expected a boolean"},
      {R"({"settings":{},"startWithWindows":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"settings":{},"startWithWindows":false,"extra":1})",
       "unknown field `extra`, expected `settings` or `startWithWindows`"},
      {R"({"settings":{"DisplayMode":"default"},"startWithWindows":false})",
       "unknown field `DisplayMode`, expected " + all_fields},
      {R"({"settings":{"resolution":{"width":1920,"height":1080,"depth":32}},"startWithWindows":false})",
       "unknown field `depth`, expected `width` or `height`"},
      {R"({"settings":{"resolution":{"width":1920}},"startWithWindows":false})", "missing field `height`"},
      {R"({"settings":{"resolution":{"width":1920.5,"height":1080}},"startWithWindows":false})",
       "invalid type: floating point `1920.5`, expected u32"},
      {R"({"settings":{"resolution":{"width":-1,"height":1080}},"startWithWindows":false})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"settings":{"resolution":{"width":4294967296,"height":1080}},"startWithWindows":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"settings":{"resolution":[1920]},"startWithWindows":false})",
       "invalid length 1, expected struct Resolution with 2 elements"},
      {R"({"settings":{"resolution":[1920,1080,32]},"startWithWindows":false})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"settings":{"displayMode":"Fullscreen"},"startWithWindows":false})",
       "unknown variant `Fullscreen`, expected one of `default`, `fullscreen`, `windowed`, `borderless`"},
      {R"({"settings":{"afterLaunch":"Tray"},"startWithWindows":false})",
       "unknown variant `Tray`, expected one of `minimize`, `tray`, `stay`"},
      {R"({"settings":{"displayMode":null},"startWithWindows":false})",
       "invalid type: null, expected string or map"},
      {R"({"settings":{"launchOptions":null},"startWithWindows":false})",
       "invalid type: null, expected a string"},
      {R"({"settings":{"launchOptions":5},"startWithWindows":false})",
       "invalid type: integer `5`, expected a string"},
      {R"({"settings":{"closeToTray":null},"startWithWindows":false})",
       "invalid type: null, expected a boolean"},
      {R"({"settings":{"discordPresence":1},"startWithWindows":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"settings":{"autoUpdate":"true"},"startWithWindows":false})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"settings":[null,"default","",  "minimize",true,true,true,1],"startWithWindows":false})",
       "invalid length 8, expected fewer elements in array"},
      {R"([{}])", "invalid length 1, expected struct SaveSettingsRequest with 2 elements"},
      {R"([{},false,1])", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct SaveSettingsRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The text has to be valid JSON before the reader sees it; otherwise a typing mistake in the
    // table would pass for a reader error.
    auto json = util::parse_json_strict(c.json);
    ASSERT_TRUE(json.has_value()) << json.error().message;
    auto got = settings::read_save_settings_request(*json);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }

  // What the readers produce, field by field.
  auto full = util::parse_json_strict(
      R"({"settings":{"resolution":{"height":1080,"width":1920},"displayMode":"borderless","launchOptions":"-novid",)"
      R"("afterLaunch":"tray","closeToTray":false,"discordPresence":false,"autoUpdate":false},"startWithWindows":true})");
  ASSERT_TRUE(full.has_value());
  // The input gives height before width, so this also shows that keys are matched by name and not
  // by position.
  EXPECT_EQ(settings::read_save_settings_request(*full), (SaveSettingsRequest{custom_record(), true}));
  // The array form has no names: the seven values must follow the field order, with the resolution
  // nested as width, then height.
  auto array = util::parse_json_strict(R"([[1920,1080],"borderless","-novid","tray",false,false,false])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(settings::read_launcher_settings_arg(*array), custom_record());
  // With one key given, the other six fields must equal those of a default-constructed record.
  auto partial = util::parse_json_strict(R"({"afterLaunch":"stay"})");
  LauncherSettings stay;
  stay.afterLaunch = AfterLaunch::Stay;
  EXPECT_EQ(settings::read_launcher_settings_arg(*partial), stay);
}

// The page receives this text, so both the key names and their order are pinned byte for byte,
// once with custom values and once with defaults.
TEST(SettingsJson, ViewIsCompactInFixedOrder) {
  settings::LauncherSettingsView view{custom_record(), true, true};
  EXPECT_EQ(util::to_compact_json(settings::to_json(view)),
            R"({"settings":{"resolution":{"width":1920,"height":1080},"displayMode":"borderless",)"
            R"("launchOptions":"-novid","afterLaunch":"tray","closeToTray":false,"discordPresence":false,)"
            R"("autoUpdate":false},"startWithWindows":true,"startWithWindowsSupported":true})");
  // Default construction already reports start with Windows as supported but off, and an unset
  // resolution is written as null, not left out.
  settings::LauncherSettingsView defaults{};
  EXPECT_EQ(
      util::to_compact_json(settings::to_json(defaults)),
      R"({"settings":{"resolution":null,"displayMode":"default","launchOptions":"","afterLaunch":"minimize",)"
      R"("closeToTray":true,"discordPresence":true,"autoUpdate":true},"startWithWindows":false,)"
      R"("startWithWindowsSupported":true})");
}

TEST(SettingsJson, FileTextIsPrettyAndReadsBack) {
  const auto s = custom_record();
  const std::string text = settings::settings_file_text(s);
  // Two-space indentation and no line break after the closing brace. Other tests compare the whole
  // file with settings_file_text, so its exact form is fixed here once.
  EXPECT_EQ(text,
            "{\n"
            "  \"resolution\": {\n"
            "    \"width\": 1920,\n"
            "    \"height\": 1080\n"
            "  },\n"
            "  \"displayMode\": \"borderless\",\n"
            "  \"launchOptions\": \"-novid\",\n"
            "  \"afterLaunch\": \"tray\",\n"
            "  \"closeToTray\": false,\n"
            "  \"discordPresence\": false,\n"
            "  \"autoUpdate\": false\n"
            "}");
  EXPECT_EQ(settings::read_settings_file(text), s);
  // White space after the object is tolerated, as an editor may add it on saving. Other trailing
  // text makes the file bad, which BadFileGivesTheWholeDefaultRecordAndStaysUntouched checks.
  EXPECT_EQ(settings::read_settings_file(text + " \n\t\r\n"), s);
  EXPECT_TRUE(settings::settings_file_text(LauncherSettings{}).starts_with("{\n  \"resolution\": null,\n"));
  EXPECT_EQ(settings::read_settings_file(settings::settings_file_text(LauncherSettings{})),
            LauncherSettings{});
}

// ---- with an application ---------------------------------------------------

class Settings : public ::testing::Test {
 protected:
  // The variables must point into the temporary folder before SetUp builds the application, or the
  // tests would work on the real user's configuration. The initializers use tmp_, which is why it
  // is declared ahead of them.
  Settings()
      : xdg_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
        home_("HOME", (tmp_.path() / "home").string()),
        registry_("MAVREN_REGISTRY_DIR", (tmp_.path() / "reg").string()) {}

  // The order matters: the state and its listener exist before the application is built, the loop
  // must run before a window is created, and the registry file is seeded last. ASSERT leaves SetUp
  // early on failure, so TearDown has to cope with a loop that was not started.
  void SetUp() override {
    // The fixture keeps its own reference, because the tests queue message box answers and read
    // the recorded boxes through it.
    be_ = framework::headless::make_headless_backend();
    // Shared with the application through manage(), so the tests can look at, or reset, the very
    // record that the settings functions use.
    state_ = std::make_shared<settings::SettingsState>();
    // Start-up wires presence's switch this way.
    state_->on_saved.push_back([this](const LauncherSettings& saved) { presence_ = saved.discordPresence; });
    framework::Builder b;
    b.backend(be_).manage(state_).args({"/x/mavren-launcher"});
    framework::Context ctx;
    ctx.identifier = "com.mavrencsgo.launcher";
    framework::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.visible = false;
    ctx.windows = {main};
    auto built = b.build(std::move(ctx));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // Taken before the next line moves the application into the thread; after that move, built no
    // longer holds a usable one.
    app_ = built->handle();
    // The thread owns the application for as long as the loop runs. The lambda has to be mutable,
    // because run is called on the captured object itself.
    loop_ = std::thread([app = std::move(*built)]() mutable { app.run(nullptr); });
    // The loop starts on another thread at an unknown moment, so its start is polled for up to 10
    // seconds. The limit turns a loop that does not start into a failed assertion and not a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!be_->running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(be_->running());
    auto window = app_.create_window(*app_.context().window("main"));
    ASSERT_TRUE(window.has_value()) << window.error().message;
    window_ = *window;
    // Starts each test with an existing but empty Run key. Tests that need other contents
    // overwrite the whole file.
    seed_registry(R"({")" + escaped(kRunKey) + R"(": {}})");
  }

  // A std::thread destroyed while still joinable ends the whole process, so the loop is told to
  // exit and then joined. The check covers a SetUp that failed before the thread began.
  void TearDown() override {
    if (loop_.joinable()) {
      app_.exit(0);
      loop_.join();
    }
  }

  // Doubles each backslash for use inside a JSON string: the key Software\MAVREN\Launcher comes
  // out as Software\\MAVREN\\Launcher. Other characters pass unchanged, which is enough for the
  // keys used here.
  static std::string escaped(std::string_view key) {
    std::string out;
    for (char c : key) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
  }

  // Spelled out by hand and not asked of settings_path, so that the tests notice if the production
  // path moves.
  fs::path settings_file() const {
    return tmp_.path() / "config" / "com.mavrencsgo.launcher" / "launcher-settings.json";
  }
  fs::path hkcu() const { return tmp_.path() / "reg" / "HKEY_CURRENT_USER.json"; }
  void seed_registry(const std::string& text) { spill(hkcu(), text); }

  // A fresh start of the launcher: the record in use is forgotten.
  void restart() {
    // The settings functions may use the record from the loop thread, so it is cleared under the
    // state's mutex. With the record gone, the next current_settings reads the file again.
    std::lock_guard lock(state_->mutex);
    state_->settings.reset();
  }

  // Gives nullopt when the value does not exist, which the tests use to show that no confirmation
  // was stored.
  std::optional<std::string> confirmation() const {
    return platform::read_string_value(platform::Hive::CurrentUser, kConfirmKey, "ConfirmedLaunchOptions");
  }
  std::optional<std::string> run_value() const {
    return platform::read_string_value(platform::Hive::CurrentUser, kRunKey, "MAVREN");
  }

  // The registry file as bytes plus its inode: an atomic rewrite changes the inode.
  std::pair<std::string, ino_t> registry_snapshot() const {
    // Zeroed first, so a failed stat leaves inode 0 and not a random number. Comparing the inode
    // with the bytes catches a rewrite that puts the same content back, which the text alone would
    // hide.
    struct stat st {};
    ::stat(hkcu().c_str(), &st);
    return {testsupport::read_whole_file(hkcu()), st.st_ino};
  }

  // Runs the whole save on the test's thread while the loop runs on its own. A test whose options
  // will be asked about queues the answer before calling this.
  util::Result<settings::LauncherSettingsView> save(const LauncherSettings& s, bool start_with_windows) {
    return settings::save_requested_settings(app_, window_, SaveSettingsRequest{s, start_with_windows});
  }

  // Declared first and therefore destroyed last: the folder is still there while the members below
  // it are torn down.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv xdg_, home_, registry_;
  std::shared_ptr<framework::headless::HeadlessBackend> be_;
  std::shared_ptr<settings::SettingsState> state_;
  framework::AppHandle app_;
  framework::Window window_;
  std::thread loop_;
  // Atomic because the listener that sets it need not run on the thread of the test that reads it.
  // Tests set it to true before saving a record with presence off, so a change to false proves
  // that the listener ran.
  std::atomic<bool> presence_{false};
};

TEST_F(Settings, PathIsInTheRoamingApplicationFolder) {
  EXPECT_EQ(settings::settings_path(app_), settings_file());
}

TEST_F(Settings, MissingFileGivesDefaultsAndIsNotCreated) {
  // Reading has no side effect: the missing file yields defaults without being created and without
  // a message box.
  EXPECT_EQ(settings::current_settings(app_), LauncherSettings{});
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(be_->message_boxes().empty());
}

// A file with one fault is dropped as a whole, not field by field. The good text has no default
// value in it, so a single field kept from it would make the comparison with the default record
// fail.
TEST_F(Settings, BadFileGivesTheWholeDefaultRecordAndStaysUntouched) {
  const std::string good = settings::settings_file_text(custom_record());
  // Swaps the first occurrence of a piece of the good text. If the piece is missing, the
  // expectation names it and std::string::replace then throws, so a case cannot quietly run on the
  // unchanged good text.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = good;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return out.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The bounds are 640 to 7680 for the width and 480 to 4320 for the height, and each is missed by
  // one. The array form is refused here although the argument reader accepts it. "cut short" drops
  // the final line break and brace.
  const std::vector<Case> cases = {
      {"unknown key", replace("\"autoUpdate\": false", "\"autoUpdate\": false,\n  \"volume\": 3")},
      {"key given twice",
       replace("\"autoUpdate\": false", "\"autoUpdate\": false,\n  \"closeToTray\": false")},
      {"key given twice inside resolution",
       replace("\"height\": 1080", "\"height\": 1080,\n    \"width\": 800")},
      {"key in another case", replace("\"closeToTray\"", "\"CloseToTray\"")},
      {"enum with a capital", replace("\"borderless\"", "\"Fullscreen\"")},
      {"enum as object", replace("\"borderless\"", "{\"borderless\": null}")},
      {"width below bounds", replace("1920", "639")},
      {"height below bounds", replace("1080", "479")},
      {"width above bounds", replace("1920", "7681")},
      {"height above bounds", replace("1080", "4321")},
      {"fractional width", replace("1920", "1920.0")},
      {"resolution missing height", replace(",\n    \"height\": 1080", "")},
      {"denied launch option", replace("\"-novid\"", "\"-game csgo\"")},
      {"refused launch-option byte", replace("\"-novid\"", "\"-novid; quit\"")},
      {"launch options too long", replace("\"-novid\"", "\"" + std::string(513, 'a') + "\"")},
      {"flag as string", replace("\"closeToTray\": false", "\"closeToTray\": \"false\"")},
      {"null flag", replace("\"closeToTray\": false", "\"closeToTray\": null")},
      {"byte order mark", "\xEF\xBB\xBF" + good},
      {"trailing text", good + "\nx"},
      {"second object", good + "{}"},
      {"not UTF-8", replace("\"-novid\"",
                            "\"-lang fran\xE7"
                            "ais\"")},
      {"not UTF-8 in a key", replace("\"autoUpdate\": false", "\"autoUpdate\": false,\n  \"\xFF\": 1")},
      {"array form", R"([[1920,1080],"borderless","-novid","tray",false,false,false])"},
      {"not JSON", "displayMode=borderless"},
      {"cut short", good.substr(0, good.size() - 2)},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spill(settings_file(), c.bytes);
    // Without this the record from an earlier case would be answered from memory and the new bytes
    // would not be read.
    restart();
    EXPECT_EQ(settings::current_settings(app_), LauncherSettings{});
    // The faulty file is left byte for byte, so a player who edited it by hand can still correct
    // it.
    EXPECT_EQ(testsupport::read_whole_file(settings_file()), c.bytes);
  }
  // The faults above are the only cause: the good text itself reads.
  spill(settings_file(), good);
  restart();
  EXPECT_EQ(settings::current_settings(app_), custom_record());

  // A folder where the file should be is unreadable, not fatal.
  fs::remove(settings_file());
  // The file had to be removed first, because a directory cannot be created over it.
  fs::create_directories(settings_file());
  restart();
  EXPECT_EQ(settings::current_settings(app_), LauncherSettings{});
}

TEST_F(Settings, MissingKeysTakeDefaultsOthersKept) {
  // The keys are out of order and the resolution sits exactly on its upper bounds, so neither may
  // count as a fault.
  spill(settings_file(), R"({"displayMode": "windowed", "resolution": {"height": 4320, "width": 7680},
    "autoUpdate": false})");
  LauncherSettings want;
  want.displayMode = DisplayMode::Windowed;
  want.resolution = Resolution{7680, 4320};
  want.autoUpdate = false;
  EXPECT_EQ(settings::current_settings(app_), want);
  for (const char* text : {"{}", " {}\n", R"({"resolution": null})"}) {
    spill(settings_file(), text);
    restart();
    EXPECT_EQ(settings::current_settings(app_), LauncherSettings{}) << text;
  }
}

// The record is read from disk on first use and then served from memory. A successful write
// replaces both the memory and the file, so the two agree again.
TEST_F(Settings, LoadedOnceThenOnlyWritesChangeIt) {
  spill(settings_file(), settings::settings_file_text(custom_record()));
  EXPECT_EQ(settings::current_settings(app_), custom_record());
  // Changes by hand during a run are not seen; the next write replaces them.
  spill(settings_file(), "{}");
  EXPECT_EQ(settings::current_settings(app_), custom_record());
  LauncherSettings next;
  next.displayMode = DisplayMode::Fullscreen;
  ASSERT_TRUE(settings::write_settings(app_, next).has_value());
  EXPECT_EQ(settings::current_settings(app_), next);
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(next));
  // Nothing but the settings file is left in the folder.
  std::vector<std::string> names;
  // Lists the folder to catch a temporary file that the write might leave beside the real one.
  for (const auto& e : fs::directory_iterator(settings_file().parent_path()))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"launcher-settings.json"});
}

TEST_F(Settings, WriteFailureKeepsTheRecordInUse) {
  spill(settings_file(), settings::settings_file_text(custom_record()));
  // This read must come before the folder is destroyed: it puts the custom record in use, and the
  // failed write is then checked against it.
  ASSERT_EQ(settings::current_settings(app_), custom_record());
  // The application folder is a file: nothing can be created in it.
  fs::remove_all(settings_file().parent_path());
  // A plain file now stands under the application folder's name, so creating the folder and
  // opening a file in it both fail, whatever rights the test runs with.
  spill(settings_file().parent_path(), "not a folder");
  auto r = settings::write_settings(app_, LauncherSettings{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Launcher settings could not be saved.");
  EXPECT_EQ(settings::current_settings(app_), custom_record());

  // The save stops there: presence and registry stay as they were.
  presence_ = true;
  // Each later step would leave a trace: the listener would turn presence_ false, and start with
  // Windows would add a Run value. The options are empty, so no question is asked first.
  LauncherSettings quiet;
  quiet.discordPresence = false;
  const auto before = registry_snapshot();
  auto saved = save(quiet, true);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "Launcher settings could not be saved.");
  EXPECT_TRUE(presence_.load());
  EXPECT_EQ(registry_snapshot(), before);
}

TEST_F(Settings, WriteCreatesMissingFolders) {
  // Confirms the starting point: neither SetUp nor building the application has created the
  // folder, so the write has to make the whole path.
  ASSERT_FALSE(fs::exists(tmp_.path() / "config"));
  ASSERT_TRUE(settings::write_settings(app_, custom_record()).has_value());
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(custom_record()));
}

TEST_F(Settings, SaveWithYesKeepsEverything) {
  presence_ = true;
  LauncherSettings s = custom_record();
  // The spaces at both ends separate the two forms of the text: the file keeps them, while the box
  // and the stored digest use the trimmed form.
  s.launchOptions = "  -novid +fps_max 300 ";
  // 6 is IDYES. The answer is queued ahead because the save does not return until its box has been
  // answered.
  be_->queue_message_box_answer(6);
  auto view = save(s, false);
  ASSERT_TRUE(view.has_value()) << view.error().message;
  EXPECT_EQ(*view, (settings::LauncherSettingsView{s, false, true}));

  auto boxes = be_->message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, "main");
  EXPECT_EQ(boxes[0].title, "Confirm launch options");
  EXPECT_EQ(boxes[0].text, confirm_text("-novid +fps_max 300"));
  EXPECT_EQ(boxes[0].flags & ~framework::mb::SETFOREGROUND, kConfirmFlags);

  // Written as sent, untrimmed; the confirmation is of the trimmed text.
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(s));
  EXPECT_EQ(settings::current_settings(app_), s);
  EXPECT_EQ(confirmation(), util::sha256_hex("-novid +fps_max 300"));
  // Other white space at the ends, a tab here, gives the same trimmed text and therefore the same
  // digest, so the confirmation still holds.
  EXPECT_TRUE(settings::launch_options_confirmed("\t-novid +fps_max 300"));
  EXPECT_FALSE(presence_.load());
}

// The question comes before anything is stored. A declined save must leave the file, the record in
// use, the registry and presence as they were, even for the fields that have nothing to do with
// launch options.
TEST_F(Settings, SaveDeclinedKeepsEverything) {
  LauncherSettings first;
  first.launchOptions = "-novid";
  be_->queue_message_box_answer(6);
  ASSERT_TRUE(save(first, false).has_value());
  presence_ = true;

  // Besides the options it changes the other fields and asks for start with Windows, so a save
  // that was carried out in part would show in one of the checks below.
  LauncherSettings second = custom_record();
  second.launchOptions = "-novid -high";
  // No, and the answers of a box that closed otherwise or could not be shown.
  for (uint32_t answer : {7u, 2u, 0u}) {
    SCOPED_TRACE(answer);
    const std::string file_before = testsupport::read_whole_file(settings_file());
    const auto registry_before = registry_snapshot();
    // The backend keeps each box shown since the start, so a round checks that the count grew by
    // one and not for a fixed total.
    const size_t boxes = be_->message_boxes().size();
    be_->queue_message_box_answer(answer);
    auto r = save(second, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Launch options were not changed.");
    EXPECT_EQ(be_->message_boxes().size(), boxes + 1);
    EXPECT_EQ(testsupport::read_whole_file(settings_file()), file_before);
    EXPECT_EQ(settings::current_settings(app_), first);
    EXPECT_EQ(registry_snapshot(), registry_before);
    EXPECT_FALSE(run_value().has_value());
    EXPECT_TRUE(presence_.load());
  }
}

// The question depends on whether the trimmed options differ from those in use. Added outer white
// space is no change, and empty options leave nothing to confirm.
TEST_F(Settings, UnchangedOrClearedOptionsAskNothing) {
  LauncherSettings s;
  s.launchOptions = "-novid +fps_max 300";
  be_->queue_message_box_answer(6);
  ASSERT_TRUE(save(s, false).has_value());
  ASSERT_EQ(be_->message_boxes().size(), 1u);

  // A confirmation write would replace this marker.
  platform::RegValue marker;
  marker.text = "marker";
  ASSERT_TRUE(platform::RegistryKey::create(platform::Hive::CurrentUser, kConfirmKey)
                  ->set_value("ConfirmedLaunchOptions", marker)
                  .has_value());

  for (const char* options : {"-novid +fps_max 300", "   -novid +fps_max 300\t", ""}) {
    SCOPED_TRACE(options);
    s.launchOptions = options;
    // Flips an unrelated field so that each round has something new to save; without it the check
    // of the record could pass although the save did nothing.
    s.closeToTray = !s.closeToTray;
    auto r = save(s, false);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(settings::current_settings(app_), s);
    EXPECT_EQ(be_->message_boxes().size(), 1u);
    // The marker also survives the round with empty options: clearing them does not erase the
    // earlier confirmation.
    EXPECT_EQ(confirmation(), "marker");
  }
}

TEST_F(Settings, SaveChecksBeforeAsking) {
  struct Case {
    std::optional<Resolution> resolution;
    std::string options;
    std::string error;  // empty: saved
  };
  // The four corners of the allowed range are covered just inside or just outside. The case with 0
  // by 0 and "-game" breaks two rules and expects the resolution message, so the resolution is
  // checked first.
  const std::vector<Case> cases = {
      {Resolution{640, 480}, "", ""},
      {Resolution{7680, 4320}, "", ""},
      {Resolution{640, 4320}, "", ""},
      {Resolution{639, 480}, "", "That resolution is not supported"},
      {Resolution{640, 479}, "", "That resolution is not supported"},
      {Resolution{7681, 4320}, "", "That resolution is not supported"},
      {Resolution{7680, 4321}, "", "That resolution is not supported"},
      {Resolution{0, 0}, "-game", "That resolution is not supported"},
      {std::nullopt, "-novid -Game csgo", "-Game can't be used as a launch option"},
      {std::nullopt, "+Rcon_Password x", "+Rcon_Password can't be used as a launch option"},
      {std::nullopt, std::string(513, 'a'), kInvalidText},
      {std::nullopt, "+exec \"a\"", kInvalidText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    LauncherSettings s;
    s.resolution = c.resolution;
    s.launchOptions = c.options;
    s.autoUpdate = false;
    const std::string before = testsupport::read_whole_file(settings_file());
    auto r = save(s, false);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(settings::current_settings(app_), s);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(testsupport::read_whole_file(settings_file()), before);
    }
    // Refused options must fail before the player is asked about them, and the accepted cases have
    // no options, so the list stays empty through the whole table.
    EXPECT_TRUE(be_->message_boxes().empty());
    restart();
  }
}

TEST_F(Settings, StartWithWindows) {
  const auto exe = platform::executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_FALSE(settings::start_with_windows_enabled());

  auto on = save(LauncherSettings{}, true);
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_TRUE(on->startWithWindows);
  // The path is in quotes so that a folder name with spaces is not split into arguments, and
  // --minimized follows outside them.
  EXPECT_EQ(run_value(), "\"" + exe->string() + "\" --minimized");
  auto key = platform::RegistryKey::open(platform::Hive::CurrentUser, kRunKey, false);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->get_value("MAVREN")->type, platform::RegType::Sz);

  // A value naming another program still counts and is left as it is.
  seed_registry(R"({")" + escaped(kRunKey) +
                R"(":{"mavren":{"type":"REG_EXPAND_SZ","data":"C:\\other.exe"}}})");
  // The seeded value is named "mavren" in lower case, and value names match in any case. Turning
  // the setting on therefore finds it present and must not write, which the unchanged inode
  // proves.
  auto before = registry_snapshot();
  auto again = save(LauncherSettings{}, true);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->startWithWindows);
  EXPECT_EQ(registry_snapshot(), before);

  auto off = save(LauncherSettings{}, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->startWithWindows);
  EXPECT_FALSE(run_value().has_value());
  // Turning off what is already off must not rewrite the registry file, even with the same
  // content.
  before = registry_snapshot();
  ASSERT_TRUE(save(LauncherSettings{}, false).has_value());
  EXPECT_EQ(registry_snapshot(), before);
  // Deleting a value that is not there is not a failure.
  EXPECT_TRUE(settings::set_start_with_windows(false).has_value());

  // What counts as existing.
  struct Case {
    const char* value;
    bool enabled;
  };
  // A string value counts as enabled whatever its text, even an empty one, and so does a list of
  // strings. A number under the same name does not count.
  for (const Case& c : {Case{R"({"type":"REG_SZ","data":""})", true},
                        Case{R"({"type":"REG_MULTI_SZ","data":["a","b"]})", true},
                        Case{R"({"type":"REG_DWORD","data":1})", false}}) {
    SCOPED_TRACE(c.value);
    seed_registry(R"({")" + escaped(kRunKey) + R"(":{"MAVREN":)" + c.value + "}}");
    EXPECT_EQ(settings::start_with_windows_enabled(), c.enabled);
  }
}

// A hive without the Run key still has it, as every Windows profile does.
TEST_F(Settings, HiveWithoutTheRunKeyStillStartsWithWindows) {
  seed_registry("{}");
  ASSERT_TRUE(settings::set_start_with_windows(true).has_value());
  EXPECT_TRUE(settings::start_with_windows_enabled());
  ASSERT_TRUE(settings::set_start_with_windows(false).has_value());
  EXPECT_FALSE(settings::start_with_windows_enabled());
}

// Start with Windows is the last step of a save. When it fails, the caller gets an error although
// the file, the record in use and presence have already changed, and these are not rolled back.
TEST_F(Settings, UnwritableRegistryFailsAfterTheEarlierSteps) {
  // A hive we cannot read is never written; launch options that need no
  // confirmation keep the registry out of the steps before.
  seed_registry("{not json");
  presence_ = true;
  LauncherSettings s;
  s.discordPresence = false;
  auto r = save(s, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Start with Windows could not be changed.");
  // The steps before it stand.
  EXPECT_EQ(settings::current_settings(app_), s);
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(s));
  EXPECT_FALSE(presence_.load());

  // Removal fails as well, unlike removal of an absent value from a readable hive: with the file
  // unreadable, it cannot be known whether the value is there.
  for (bool value : {true, false}) {
    auto direct = settings::set_start_with_windows(value);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message, "Start with Windows could not be changed.");
  }
  // An unreadable hive is reported as off, not as an error.
  EXPECT_FALSE(settings::start_with_windows_enabled());
}

TEST_F(Settings, ConfirmationValueForms) {
  const std::string digest = util::sha256_hex("-novid");
  struct Case {
    std::string value;  // the JSON of the registry value
    bool confirmed;
  };
  // The digest is compared as exact text: trailing NULs and the empty last string of a list are
  // ignored, but upper-case hex is refused. The digest of "-novid " fails because options are
  // trimmed before hashing.
  const std::vector<Case> cases = {
      {R"({"type":"REG_SZ","data":")" + digest + R"("})", true},
      {R"({"type":"REG_EXPAND_SZ","data":")" + digest + R"("})", true},
      {R"({"type":"REG_MULTI_SZ","data":[")" + digest + R"(",""]})", true},
      {R"({"type":"REG_SZ","data":")" + digest + R"(\u0000\u0000"})", true},
      {R"({"type":"REG_SZ","data":")" + util::sha256_hex("-novid ") + R"("})", false},
      {R"({"type":"REG_SZ","data":")" +
           [&] {
             // Same digest, other letter case. The cast to unsigned char is there because
             // std::toupper is undefined for negative values.
             std::string up = digest;
             for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return up;
           }() +
           R"("})",
       false},
      {R"({"type":"REG_DWORD","data":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    seed_registry(R"({")" + escaped(kConfirmKey) + R"(":{"ConfirmedLaunchOptions":)" + c.value + "}}");
    // The question is asked with white space around the option, so each accepted form also shows
    // that trimming happens on this side.
    EXPECT_EQ(settings::launch_options_confirmed(" -novid\t"), c.confirmed);
  }
  seed_registry("{}");
  EXPECT_FALSE(settings::launch_options_confirmed("-novid"));
  settings::store_confirmed_launch_options("\xE2\x80\x83-novid\n");  // EM SPACE is White_Space
  // The text was stored with white space around it, yet the digest is that of the bare "-novid".
  EXPECT_EQ(confirmation(), digest);
  EXPECT_TRUE(settings::launch_options_confirmed("-novid"));
}

TEST_F(Settings, GameArgumentsFromTheSettings) {
  struct Case {
    DisplayMode mode;
    std::optional<Resolution> resolution;
    std::string options;
    std::vector<std::string> args;
  };
  // The order is fixed: display mode, then size, then the player's options. Borderless becomes
  // "-windowed" with "-noborder", and the default mode adds nothing. "+host_writeconfig" closes
  // the list when an option token starts with a plus; "-x+y" has one inside and gets no such
  // ending.
  const std::vector<Case> cases = {
      {DisplayMode::Default, std::nullopt, "", {}},
      {DisplayMode::Fullscreen, std::nullopt, "", {"-fullscreen"}},
      {DisplayMode::Windowed, Resolution{640, 480}, "", {"-windowed", "-w", "640", "-h", "480"}},
      {DisplayMode::Borderless,
       Resolution{1920, 1080},
       "-novid +fps_max 300",
       {"-windowed", "-noborder", "-w", "1920", "-h", "1080", "-novid", "+fps_max", "300",
        "+host_writeconfig"}},
      {DisplayMode::Default,
       std::nullopt,
       "+exec a.cfg -novid +fps_max 0",
       {"+exec", "a.cfg", "-novid", "+fps_max", "0", "+host_writeconfig"}},
      {DisplayMode::Default, std::nullopt, "  -novid\t-high ", {"-novid", "-high"}},
      {DisplayMode::Default, std::nullopt, "-tickrate 128 -x+y", {"-tickrate", "128", "-x+y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    LauncherSettings s;
    s.displayMode = c.mode;
    s.resolution = c.resolution;
    s.launchOptions = c.options;
    ASSERT_TRUE(settings::write_settings(app_, s).has_value());
    // Stored directly, as if the player had agreed, so that game_arguments opens no box and the
    // table tests the arguments alone.
    settings::store_confirmed_launch_options(c.options);
    EXPECT_EQ(settings::game_arguments(app_, window_), c.args);
    EXPECT_EQ(settings::current_settings(app_), s);
  }
  EXPECT_TRUE(be_->message_boxes().empty());
}

// Options that reach the file by hand have no stored digest. A save that leaves them as they are
// does not ask about them, so the check at the game start is what keeps them from being used
// unconfirmed.
TEST_F(Settings, HandWrittenOptionsAreAskedAtGameStart) {
  LauncherSettings s = custom_record();
  s.launchOptions = " +fps_max 300 ";
  spill(settings_file(), settings::settings_file_text(s));

  // Saving the options in use asks nothing; the game start asks.
  ASSERT_TRUE(save(s, false).has_value());
  EXPECT_TRUE(be_->message_boxes().empty());

  be_->queue_message_box_answer(6);
  EXPECT_EQ(settings::game_arguments(app_, window_),
            (std::vector<std::string>{"-windowed", "-noborder", "-w", "1920", "-h", "1080", "+fps_max", "300",
                                      "+host_writeconfig"}));
  auto boxes = be_->message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, "main");
  EXPECT_EQ(boxes[0].title, "Confirm launch options");
  EXPECT_EQ(boxes[0].text, confirm_text("+fps_max 300"));
  EXPECT_EQ(boxes[0].flags & ~framework::mb::SETFOREGROUND, kConfirmFlags);
  EXPECT_TRUE(settings::launch_options_confirmed("+fps_max 300"));
  EXPECT_EQ(settings::current_settings(app_), s);

  // Confirmed now: the next start asks nothing.
  EXPECT_EQ(settings::game_arguments(app_, window_).size(), 9u);
  EXPECT_EQ(be_->message_boxes().size(), 1u);
}

TEST_F(Settings, DeclinedOptionsAreRemovedAndTheStartGoesOn) {
  // Sends the log into the temporary folder so that the warning can be read back; the same call
  // with nullopt further down ends that.
  logs::reset_for_tests(tmp_.path() / "logs");
  fs::create_directories(tmp_.path() / "logs");
  LauncherSettings s = custom_record();
  s.launchOptions = "-novid +cl_interp 0";
  spill(settings_file(), settings::settings_file_text(s));

  be_->queue_message_box_answer(7);
  // Without a window the box has no owner, which the empty owner below shows. The answer 7 is
  // IDNO, so the options are left out while mode and size are still passed.
  EXPECT_EQ(settings::game_arguments(app_, std::nullopt),
            (std::vector<std::string>{"-windowed", "-noborder", "-w", "1920", "-h", "1080"}));
  auto boxes = be_->message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, "");

  // Only the options are cleared, in memory and in the file; the rest of the hand-written record
  // stays.
  LauncherSettings without = s;
  without.launchOptions.clear();
  EXPECT_EQ(settings::current_settings(app_), without);
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(without));
  EXPECT_FALSE(confirmation().has_value());
  const std::string log = testsupport::read_whole_file(tmp_.path() / "logs" / "launcher.log");
  EXPECT_NE(log.find(" WARN launch options changed outside the launcher were not confirmed\n"),
            std::string::npos)
      << log;
  logs::reset_for_tests(std::nullopt);

  // Nothing left to ask.
  EXPECT_EQ(settings::game_arguments(app_, window_).size(), 6u);
  EXPECT_EQ(be_->message_boxes().size(), 1u);
}

TEST_F(Settings, DeclinedOptionsWithAFailedWriteStillStartWithout) {
  LauncherSettings s;
  s.launchOptions = "-novid";
  spill(settings_file(), settings::settings_file_text(s));
  // Loads the record while the file can still be read. Without this the later read would give
  // defaults, and there would be no options to ask about.
  ASSERT_EQ(settings::current_settings(app_), s);
  fs::remove_all(settings_file().parent_path());
  spill(settings_file().parent_path(), "not a folder");

  be_->queue_message_box_answer(7);
  // Empty because this record has the default mode and no resolution, so the declined options were
  // all it could have added. The refusal holds for this start even though it could not be saved.
  EXPECT_TRUE(settings::game_arguments(app_, window_).empty());
  // The record in use keeps the options: the write that would drop them failed.
  EXPECT_EQ(settings::current_settings(app_), s);
}

// Covers a race: the player declines the old options after newer ones were saved. The decline may
// clear the options only while the record still holds those that were asked about, or it would
// wipe out the newer save.
TEST_F(Settings, DeclineDoesNotUndoASaveMadeWhileTheBoxWasOpen) {
  LauncherSettings hand;
  hand.launchOptions = "-novid";
  spill(settings_file(), settings::settings_file_text(hand));

  // Hold the event loop so the game start's box stays open.
  std::promise<void> release;
  // Shared so that the lambda can hold a copy of its own; a plain future cannot be copied.
  std::shared_future<void> gate = release.get_future().share();
  // The wait has a limit, so a failed assertion below cannot block for good: the destructor of
  // start waits for the game start, which in turn needs the loop to move on.
  ASSERT_TRUE(app_.run_on_main([gate] { gate.wait_for(std::chrono::seconds(20)); }));
  be_->queue_message_box_answer(7);
  // Runs on another thread because game_arguments does not return until its box is answered, and
  // the held loop delays that until the gate opens.
  auto start = std::async(std::launch::async, [&] { return settings::game_arguments(app_, window_); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the game start has loaded the hand-written record. If the page saved earlier, the
  // start would read "-high" and the two changes would not overlap.
  for (;;) {
    {
      // Held just for the look at the record and released before the sleep, so the game start can
      // take the mutex to store what it loaded.
      std::lock_guard lock(state_->mutex);
      if (state_->settings) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Meanwhile the player saves other options from the page.
  LauncherSettings page = hand;
  page.launchOptions = "-high";
  page.autoUpdate = false;
  // Writes directly and does not go through save(), which would ask about the changed options and
  // wait on the loop that is being held.
  ASSERT_TRUE(settings::write_settings(app_, page).has_value());
  release.set_value();

  ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The start uses neither text: "-novid" was declined, and "-high" was not part of what this
  // start asked about.
  EXPECT_TRUE(start.get().empty());
  ASSERT_EQ(be_->message_boxes().size(), 1u);
  // The box names the options that were loaded before the page's save, which shows that the two
  // really overlapped.
  EXPECT_EQ(be_->message_boxes()[0].text, confirm_text("-novid"));
  EXPECT_EQ(settings::current_settings(app_), page);
  EXPECT_EQ(testsupport::read_whole_file(settings_file()), settings::settings_file_text(page));
}

}  // namespace
