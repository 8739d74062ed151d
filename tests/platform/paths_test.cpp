/*
 * Checks how folders are found from environment variables and the user-dirs.dirs file, with Linux
 * results expected. Each test first sets the variables through ScopedEnv and then asks for the
 * folder, so the lookups must read the environment anew at each call rather than keep an earlier
 * answer. An XDG variable with an absolute path comes first, then a default below HOME, and with
 * neither there is no folder at all. The environment belongs to the whole process, so these tests
 * must not run on parallel threads.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

namespace {

using Opt = std::optional<std::string>;

// Turns the null pointers of the case table into "no folder"; building a path from a null pointer
// would be undefined.
std::optional<fs::path> opt_path(const char* p) {
  if (p == nullptr) return std::nullopt;
  return fs::path(p);
}

TEST(Paths, KnownFoldersFollowXdgVariablesThenHome) {
  struct Case {
    // nullopt leaves the variable unset, which is a different case from an empty string.
    Opt home, config, data;
    const char* roaming;
    const char* local;
  };
  const Case cases[] = {
      {"/home/u", std::nullopt, std::nullopt, "/home/u/.config", "/home/u/.local/share"},
      {"/home/u", "/cfg", "/dat", "/cfg", "/dat"},
      {std::nullopt, "/cfg", "/dat", "/cfg", "/dat"},
      // Relative or empty XDG values are invalid and ignored.
      {"/home/u", "rel/cfg", "", "/home/u/.config", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr},
      {"relative-home", std::nullopt, std::nullopt, nullptr, nullptr},
      {"", "rel", std::nullopt, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // All three are set for each case, so neither the user's own environment nor the previous row
    // can leak into the result.
    ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data);
    SCOPED_TRACE(c.home.value_or("<unset>") + " " + c.config.value_or("<unset>"));
    EXPECT_EQ(platform::roaming_app_data_dir(), opt_path(c.roaming));
    EXPECT_EQ(platform::local_app_data_dir(), opt_path(c.local));
  }
}

TEST(Paths, DownloadsFolderFromUserDirsFile) {
  testsupport::TempDir dir;
  auto config = dir.path() / "cfg";
  fs::create_directory(config);
  std::string home = (dir.path() / "home").string();
  // The config folder is given by its own variable and is not below HOME, so the file can be found
  // only through XDG_CONFIG_HOME.
  ScopedEnv h("HOME", home), c("XDG_CONFIG_HOME", config.string());

  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, home + "/Downloads"},
      {"", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home + "/Dl"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/mnt/down loads\"\n",
       "/mnt/down loads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home + "/My \"Files\""},
      // The last assignment wins, as when the file is sourced.
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home + "/b"},
      // Unusable lines are ignored.
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unterminated\n", home + "/Downloads"},
      {"#XDG_DOWNLOAD_DIR=\"/commented\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIRX=\"/other\"\n", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/y\"\n", home + "/Downloads"},
      {"\xff\xfe\0garbage", home + "/Downloads"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file ? k.file : "<no file>");
    // Clears the previous row's file; otherwise the row without a file would still read it.
    fs::remove(config / "user-dirs.dirs");
    // The stream is a temporary that closes at the end of the statement, so the text is in the
    // file before the lookup reads it.
    if (k.file) std::ofstream(config / "user-dirs.dirs") << k.file;
    EXPECT_EQ(platform::downloads_dir(), fs::path(k.expected));
  }
}

TEST(Paths, DownloadsFolderWithoutHome) {
  testsupport::TempDir dir;
  ScopedEnv h("HOME", std::nullopt), c("XDG_CONFIG_HOME", dir.path().string());
  // Without HOME there is no default Downloads folder to fall back to.
  EXPECT_EQ(platform::downloads_dir(), std::nullopt);
  std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  // The file names a folder, but $HOME in it cannot be expanded, so the line gives nothing.
  EXPECT_EQ(platform::downloads_dir(), std::nullopt);
  std::ofstream(dir.path() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  // An absolute path needs no HOME, so the same lookup now succeeds.
  EXPECT_EQ(platform::downloads_dir(), fs::path("/srv/dl"));
}

TEST(Paths, AppdataFallsBackToRoamingButRawDoesNot) {
  // With XDG_CONFIG_HOME unset, the fallback for APPDATA is /home/u/.config.
  ScopedEnv h("HOME", "/home/u"), c("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnv a("APPDATA", std::nullopt);
    EXPECT_EQ(platform::appdata_env_raw(), std::nullopt);
    EXPECT_EQ(platform::appdata_env(), Opt("/home/u/.config"));
  }
  {
    ScopedEnv a("APPDATA", "");
    // The raw form reports an empty variable as it is, while the other treats empty like unset and
    // falls back.
    EXPECT_EQ(platform::appdata_env_raw(), Opt(""));
    EXPECT_EQ(platform::appdata_env(), Opt("/home/u/.config"));
  }
  {
    ScopedEnv a("APPDATA", "/wine/AppData/Roaming");
    EXPECT_EQ(platform::appdata_env_raw(), Opt("/wine/AppData/Roaming"));
    EXPECT_EQ(platform::appdata_env(), Opt("/wine/AppData/Roaming"));
  }
  // The inner HOME overrides the one set at the top of the test, which takes the fallback away
  // too.
  ScopedEnv a("APPDATA", std::nullopt), nohome("HOME", std::nullopt);
  EXPECT_EQ(platform::appdata_env(), std::nullopt);
}

TEST(Paths, GetAndSetEnvironment) {
  ScopedEnv v("MAVREN_PATHS_TEST_VAR", std::nullopt);
  EXPECT_EQ(platform::get_env("MAVREN_PATHS_TEST_VAR"), std::nullopt);
  platform::set_env("MAVREN_PATHS_TEST_VAR", "--disable-gpu x=y");
  EXPECT_EQ(platform::get_env("MAVREN_PATHS_TEST_VAR"), Opt("--disable-gpu x=y"));
  platform::set_env("MAVREN_PATHS_TEST_VAR", "");
  // Setting an empty value keeps the variable defined; it does not remove it.
  EXPECT_EQ(platform::get_env("MAVREN_PATHS_TEST_VAR"), Opt(""));
  // Names no variable can have, and values a C string cannot carry.
  platform::set_env("MAVREN_PATHS_TEST_VAR", std::string_view("a\0b", 3));
  // The value with a zero byte was refused whole: the earlier empty value stands, not a shortened
  // "a".
  EXPECT_EQ(platform::get_env("MAVREN_PATHS_TEST_VAR"), Opt(""));
  platform::set_env("", "x");
  platform::set_env("A=B", "x");
  EXPECT_EQ(platform::get_env(""), std::nullopt);
  EXPECT_EQ(platform::get_env("A=B"), std::nullopt);
  // If the pair were joined as "A=B=x", this would find A with the value "B=x".
  EXPECT_EQ(platform::get_env("A"), std::nullopt);
  // The name is 21 characters long, so a length of 22 takes in the zero byte. A lookup that
  // stopped at that byte would find the variable, which is still set, and return an empty string.
  EXPECT_EQ(platform::get_env(std::string_view("MAVREN_PATHS_TEST_VAR\0", 22)), std::nullopt);
}

TEST(Paths, ProgramFacts) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the test program; renaming that target means changing this line.
  EXPECT_EQ(exe->filename(), "test_platform");
  EXPECT_EQ(platform::os_word(), "linux");
  auto arch = platform::arch_word();
  EXPECT_FALSE(arch.empty());
  // The word must stay a single one, without spaces.
  EXPECT_EQ(arch.find(' '), std::string::npos);
}

}  // namespace
