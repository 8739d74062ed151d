// What a game start hands the game: the server address rules, the fps_max
// token rule over the launch options and autoexec.cfg, the command line's
// order, and the start's sentences.
#include <gtest/gtest.h>

#include "game/game.h"
#include "support/paths.h"
#include "support/steam_folder.h"

// The cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testsupport::TempDir;

TEST(ServerAddress, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The port may carry one plus sign and leading zeros, and its value must be 1 to 65535. A host
  // name is made of labels of letters, digits and inner hyphens, 63 long at most, with no empty
  // label. An IPv6 address needs its brackets, and a zone after the percent sign has to be a
  // number: %2 passes, %eth0 does not.
  const Case cases[] = {
      {"1.2.3.4:27", true},
      {"[::1]:27", true},
      {"[2001:db8::1]:27015", true},
      {"[::ffff:1.2.3.4]:27", true},
      {"[fe80::1%2]:27", true},
      {"h:+27", true},
      {"1.2.3.4:+27", true},
      {"999.1.1.1:27", true},  // not an IPv4 address, so a host name
      {"play.mavren.example:27015", true},
      {"a-b.c:65535", true},
      {"1.2.3.4:0027", true},
      {std::string(63, 'a') + ".b:1", true},
      {":0", false},
      {"1.2.3.4:0", false},
      {"[::1]:0", false},
      {"1.2.3.4", false},
      {"host:", false},
      {"host:+", false},
      {"host:-1", false},
      {"host:++1", false},
      {"host:1a", false},
      {"host:65536", false},
      {":65536", false},
      {"a_b:1", false},
      {"x.:1", false},
      {".x:1", false},
      {"a..b:1", false},
      {"-a:1", false},
      {"a-:1", false},
      {":27", false},
      {"", false},
      {"[::1]", false},
      {"[::1]:65536", false},
      {"[1::2::3]:27", false},
      {"[1:2:3:4:5:6:7:8:9]:27", false},
      {"[fe80::1%eth0]:27", false},
      {"h\xc3\xa9:27", false},
      {"h :27", false},
      {std::string(64, 'a') + ":1", false},
      {std::string(254, 'a') + ":1", false},
      {std::string(257, '1') + ":27", false},  // 261 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = game::validate_server_address(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, c.text);  // passed on unchanged
    } else {
      EXPECT_EQ(r.error().display(), "The server address is invalid");
    }
  }
  // 260 bytes is the longest: a host of 253 bytes in labels of 63 plus ":65535" is 259.
  const std::string label(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 253; four labels of 63 would come
  // to 255.
  const std::string host = label + "." + label + "." + label + "." + std::string(61, 'a');
  EXPECT_TRUE(game::validate_server_address(host + ":65535"));
  // The plus sign brings the text to 253 + 7 = 260 bytes, the limit itself.
  EXPECT_TRUE(game::validate_server_address(host + ":+65535"));
}

TEST(FpsMax, TheTokenInTheOptionsOrTheAutoexec) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> autoexec;
    bool overridden;
  };
  // The token stands between spaces, quotes, semicolons or the ends of the text, after an optional
  // plus, in any letter case; Unicode spaces count as well. The autoexec is searched as plain
  // text: a commented-out fps_max is an override, while a file with a byte that is not UTF-8
  // counts as having none.
  const Case cases[] = {
      {"nothing", {"-fullscreen"}, std::nullopt, false},
      {"an argument", {"-w", "fps_max"}, std::nullopt, true},
      {"any letter case", {"FPS_MAX"}, std::nullopt, true},
      {"after a plus", {"+fps_max"}, std::nullopt, true},
      {"in quotes", {"\"fps_max\""}, std::nullopt, true},
      {"after a semicolon", {"x;fps_max;y"}, std::nullopt, true},
      {"a longer token", {"+fps_max_menu", "fps_maxx", "xfps_max"}, std::nullopt, false},
      {"an ideographic space", {"a\u3000fps_max\u3000b"}, std::nullopt, true},
      {"a no-break space", {"a\u00a0fps_max"}, std::nullopt, true},
      {"in the autoexec", {}, "bind x y\nfps_max 300\n", true},
      {"commented out", {}, "// fps_max 300\n", true},
      {"with CRLF", {}, "fps_max\r\n", true},
      {"a cvar of its own", {}, "fps_max_menu 120\n", false},
      {"an autoexec that is not UTF-8", {}, "\xff fps_max 1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.autoexec) testsupport::write_file(dir.path() / "csgo" / "cfg" / "autoexec.cfg", *c.autoexec);
    EXPECT_EQ(game::has_fps_max_override(dir.path(), c.args), c.overridden);
    // Runs the same options through the command line, which has to agree with the test above: the
    // default pair is added exactly when there is no override.
    const auto line = game::game_command_arguments(dir.path(), c.args, std::nullopt);
    // The size comes first because an overridden case without options gives two arguments, and
    // line[2] would then lie past the end.
    const bool has_pair = line.size() >= 4 && line[2] == "+fps_max" && line[3] == "0";
    EXPECT_EQ(has_pair, !c.overridden);
  }
  // A folder where the file should be counts as an empty file.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "csgo" / "cfg" / "autoexec.cfg");
  EXPECT_FALSE(game::has_fps_max_override(dir.path(), {}));
}

TEST(GameCommandLine, InOrderWithTheConnectLast) {
  TempDir dir;
  // The player's options follow the defaults in their own order, and "my cfg" stays one argument
  // because the strings are passed separately, with no quoting added.
  EXPECT_EQ(game::game_command_arguments(dir.path(), {"-fullscreen", "+exec", "my cfg"}, "1.2.3.4:27"),
            (std::vector<std::string>{"-steam", "-novid", "+fps_max", "0", "-fullscreen", "+exec", "my cfg",
                                      "+connect", "1.2.3.4:27"}));
  // The player's own +fps_max takes the place of the default pair, so no 0 is there to compete
  // with 144; without an address there is no +connect.
  EXPECT_EQ(game::game_command_arguments(dir.path(), {"+fps_max", "144"}, std::nullopt),
            (std::vector<std::string>{"-steam", "-novid", "+fps_max", "144"}));
}

TEST(LaunchError, TheSentences) {
  using K = game::LaunchErrorKind;
  // A StartFailed error carries two texts: the first ends the sentence, the second, "exec", does
  // not appear in it.
  const std::pair<game::LaunchError, std::string> cases[] = {
      {{K::AlreadyRunning}, "MAVREN is already running"},
      {{K::SteamNotFound}, "Steam could not be found"},
      {{K::GameNotFound}, "The MAVREN game files could not be found"},
      {{K::GameFilesMissing}, "The MAVREN game files are missing from the game folder"},
      {{K::AccountMismatch}, "The active Steam account does not match this profile"},
      {{K::NoActiveAccount}, "Steam has no active account available to verify"},
      {{K::InvalidServerAddress}, "The server address is invalid"},
      {{K::NotRunning}, "MAVREN is not running"},
      {{K::StartFailed, "Permission denied (os error 13)", "exec"},
       "MAVREN could not be started: Permission denied (os error 13)"},
  };
  for (const auto& [error, sentence] : cases) {
    EXPECT_EQ(error.display(), sentence);
    EXPECT_EQ(error.to_error().message, sentence);
  }
  EXPECT_EQ(game::to_json(game::LaunchResult{false, 4242}), R"({"started":false,"processId":4242})");
  // The two event names differ in the last part alone, so one id gives a matching pair.
  EXPECT_EQ(game::report_event_name("00ff"), "Local\\MAVREN.Ormolind.00ff.Report");
  EXPECT_EQ(game::stop_event_name("00ff"), "Local\\MAVREN.Ormolind.00ff.Stop");
}

}  // namespace
