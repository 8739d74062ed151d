// The desktop registration on both systems: the text functions, and the
// scheme's registry keys (the real registry on Windows, which is the whole
// effect there; the stand-in on Linux, where the desktop files follow).
#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "platform/paths.h"
#include "support/paths.h"
#include "util/hex.h"
#include "util/random.h"
#ifdef _WIN32
#include <windows.h>
#else
#include "support/scoped_env.h"
#endif

namespace fs = std::filesystem;

namespace {

TEST(DesktopText, WindowsCommandLinesSplitAsWindowsDoes) {
  // Backslashes count as escapes only before a quote. In the fourth case three of them and a quote
  // give one backslash and a literal quote. In the fifth, two give one backslash and the quote
  // opens a quoted part, so the space after b does not split. In x\y the backslash is plain, and
  // "" is an argument of its own, though empty.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"("C:\Program Files\x.exe" --minimized)", {R"(C:\Program Files\x.exe)", "--minimized"}},
      {R"("/opt/my launcher/mavren" --minimized)", {"/opt/my launcher/mavren", "--minimized"}},
      {"  a\tb  ", {"a", "b"}},
      {R"(a\\\"b "c d"e)", {R"(a\"b)", "c de"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(x\y "")", {R"(x\y)", ""}},
      {"", {}},
  };
  for (const auto& [line, argv] : cases) EXPECT_EQ(platform::split_command_line(line), argv) << line;
}

TEST(DesktopText, ExecLinesQuoteOnlyWhatTheSpecificationReserves) {
  struct Case {
    std::vector<std::string> argv;
    std::string field;
    std::optional<std::string> exec;
  };
  // A path with a space or a percent sign is quoted as a whole, and the percent sign is doubled
  // because a single one starts a field code. With an empty field no space trails the line. A
  // newline or an empty program name has no valid form, so the answer is nullopt.
  const Case cases[] = {
      {{"/opt/mavren/mavren-launcher"}, "%u", "/opt/mavren/mavren-launcher %u"},
      {{"/opt/mavren/mavren-launcher", "--minimized"}, "", "/opt/mavren/mavren-launcher --minimized"},
      {{"/home/a b/mavren"}, "%u", R"("/home/a b/mavren" %u)"},
      // Inside quotes " ` $ \ take a backslash, and the file's own escape doubles it.
      {{"/x/$a\"b`c\\d"}, "", R"("/x/\\$a\\"b\\`c\\\\d")"},
      {{"/x/100%"}, "%u", R"("/x/100%%" %u)"},
      {{"/x/new\nline"}, "%u", std::nullopt},
      {{""}, "", std::nullopt},
  };
  // The failure text reads argv[0], so a case needs at least one argument.
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_line(c.argv, c.field), c.exec) << c.argv[0];
}

TEST(DesktopText, DefaultHandlerMergesIntoMimeapps) {
  const std::string mime = "x-scheme-handler/mavren";
  const std::string ours = "com.mavrencsgo.launcher.desktop";
  // The new line goes after the section's last entry and before the blank line that parts it from
  // the next section. Where the type is listed twice, the first line is replaced in place and the
  // second dropped, even though it is written with spaces around the equals sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/mavren=com.mavrencsgo.launcher.desktop;\n"},
      {"[Added Associations]\ntext/plain=a.desktop;\n",
       "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/mavren=com.mavrencsgo.launcher.desktop;\n"},
      {"# mine\n[Default Applications]\ntext/html=b.desktop;\n\n[Removed Associations]\nx=y\n",
       "# mine\n[Default Applications]\ntext/html=b.desktop;\n"
       "x-scheme-handler/mavren=com.mavrencsgo.launcher.desktop;\n\n[Removed Associations]\nx=y\n"},
      {"[Default Applications]\nx-scheme-handler/mavren=old.desktop;\ntext/html=b.desktop;\n"
       "x-scheme-handler/mavren = other.desktop\n",
       "[Default "
       "Applications]\nx-scheme-handler/mavren=com.mavrencsgo.launcher.desktop;\ntext/html=b.desktop;\n"},
      // Another section's line of that type is not ours to change.
      {"[Added Associations]\nx-scheme-handler/mavren=c.desktop;\n",
       "[Added Associations]\nx-scheme-handler/mavren=c.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/mavren=com.mavrencsgo.launcher.desktop;\n"},
  };
  for (const auto& [before, after] : cases) {
    EXPECT_EQ(platform::with_default_handler(before, mime, ours), after) << before;
    // Merging into its own result must change nothing, or repeated registrations would let the
    // file grow.
    EXPECT_EQ(platform::with_default_handler(after, mime, ours), after) << "not stable: " << after;
  }
}

// A scheme of the test's own: its keys are removed afterwards from the real
// registry; on Linux the stand-in's files are in a temporary folder.
class SchemeKeys : public ::testing::Test {
 protected:
  // The random part keeps runs at the same time, or keys left by a run that was killed, from
  // meeting in the registry.
  SchemeKeys() : scheme_("mavren-test-" + random_hex()) {
#ifndef _WIN32
    env_ = std::make_unique<testsupport::ScopedEnv>("MAVREN_REGISTRY_DIR", (tmp_.path() / "reg").string());
#endif
  }
  ~SchemeKeys() override {
#ifdef _WIN32
    // Both names are tried after each test, though not every test registers the second one. The
    // results are ignored, so a key that does not exist does no harm.
    for (const std::string& scheme : {scheme_, batch_scheme()}) {
      // The scheme is plain ASCII, so widening it character by character gives correct UTF-16.
      const std::string key = "Software\\Classes\\" + scheme;
      ::RegDeleteTreeW(HKEY_CURRENT_USER, std::wstring(key.begin(), key.end()).c_str());
      ::RegDeleteKeyW(HKEY_CURRENT_USER, std::wstring(key.begin(), key.end()).c_str());
    }
#endif
  }
  std::string batch_scheme() const {
    return scheme_ + "-batch";
  }
  // Eight random bytes as 16 hex digits, which are valid in a URL scheme. It is static because the
  // constructor calls it before any member exists.
  static std::string random_hex() {
    std::string text;
    util::hex_lower(util::random_bytes(8), text);
    return text;
  }
  // Reads the unnamed default value. A subkey starts with its own backslash, and an empty one
  // means the scheme's key itself.
  std::optional<std::string> value(const std::string& subkey) const {
    return platform::read_string_value(platform::Hive::CurrentUser, "Software\\Classes\\" + scheme_ + subkey,
                                       "");
  }
  const std::string scheme_;
  // Declared before env_, so the variable is restored before the folder it points into goes away.
  testsupport::TempDir tmp_;
#ifndef _WIN32
  std::unique_ptr<testsupport::ScopedEnv> env_;
#endif
};

TEST_F(SchemeKeys, TheKeysNameTheRunningExecutable) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(platform::register_url_scheme(scheme_, "Example"));
  EXPECT_EQ(value(""), "URL:Example protocol");
  // Windows takes a key for a URL scheme by the presence of this value, whose text stays empty.
  // Comparing with "" also fails when the value is absent, since that reads as nullopt.
  EXPECT_EQ(platform::read_string_value(platform::Hive::CurrentUser, "Software\\Classes\\" + scheme_,
                                        "URL Protocol"),
            "");
  EXPECT_EQ(value("\\DefaultIcon"), exe->string() + ",0");
  // Quotes around the path keep one with spaces together as the program, and those around %1 keep
  // the URL a single argument.
  EXPECT_EQ(value("\\shell\\open\\command"), "\"" + exe->string() + "\" \"%1\"");

  // Through a batch: nothing until the commit.
  const std::string other = batch_scheme();
  platform::RegistryBatch batch(platform::Hive::CurrentUser);
  ASSERT_TRUE(platform::register_url_scheme(batch, other, "Other"));
  EXPECT_FALSE(platform::read_string_value(platform::Hive::CurrentUser, "Software\\Classes\\" + other, ""));
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(platform::read_string_value(platform::Hive::CurrentUser, "Software\\Classes\\" + other, ""),
            "URL:Other protocol");
}

#ifdef _WIN32

// What Windows itself reads, through the system's own call.
std::optional<std::wstring> reg_text(const std::wstring& key, const wchar_t* name) {
  // The call counts in bytes, not characters, hence sizeof. A longer value makes it fail, which
  // reads as nullopt here.
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  // The REG_SZ filter refuses other types and makes sure the text ends in a zero, which the
  // conversion below relies on. A null name asks for the default value.
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buffer);
}

TEST_F(SchemeKeys, TheKeysLandInTheRealRegistry) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  ASSERT_TRUE(platform::register_url_scheme(scheme_, "Example"));
  const std::wstring base = L"Software\\Classes\\" + std::wstring(scheme_.begin(), scheme_.end());
  // Read without the platform layer, so a mistake shared by its writing and reading sides cannot
  // hide.
  EXPECT_EQ(reg_text(base, nullptr), L"URL:Example protocol");
  EXPECT_EQ(reg_text(base, L"URL Protocol"), L"");
  EXPECT_EQ(reg_text(base + L"\\DefaultIcon", nullptr), std::wstring(exe) + L",0");
  EXPECT_EQ(reg_text(base + L"\\shell\\open\\command", nullptr), L"\"" + std::wstring(exe) + L"\" \"%1\"");
  // Registering again keeps the same keys.
  ASSERT_TRUE(platform::register_url_scheme(scheme_, "Example"));
  EXPECT_EQ(reg_text(base + L"\\shell\\open\\command", nullptr), L"\"" + std::wstring(exe) + L"\" \"%1\"");
}

TEST(DesktopWin32, TheRunValueIsWindowsOwnToRead) {
  platform::set_desktop_app({"com.example.app", "Example", ""});
  platform::RegValue v;
  v.text = "\"C:\\x.exe\" --minimized";
  // Succeeds both with a value and without one.
  EXPECT_TRUE(platform::mirror_run_value("Example", v));
  EXPECT_TRUE(platform::mirror_run_value("Example", std::nullopt));
  // The app's identity outlives the test, so it is emptied for the ones that follow.
  platform::set_desktop_app({});
}

#else

class DesktopFiles : public ::testing::Test {
 protected:
  DesktopFiles()
      : registry_("MAVREN_REGISTRY_DIR", (tmp_.path() / "reg").string()),
        config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
        data_("XDG_DATA_HOME", (tmp_.path() / "data").string()) {
    // Set once the variables are in place. The identity decides the file name, the Name and Icon
    // lines, and which Run value counts as the app's own.
    platform::set_desktop_app({"com.example.app", "Example", "/icons/app.png"});
  }
  ~DesktopFiles() override { platform::set_desktop_app({}); }

  fs::path autostart() const { return tmp_.path() / "config/autostart/com.example.app.desktop"; }
  fs::path entry() const { return tmp_.path() / "data/applications/com.example.app.desktop"; }

  // Must stay the first member: the variables below are built from its path, and they are restored
  // before it is removed.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv registry_, config_, data_;
};

TEST_F(DesktopFiles, TheAppsRunValueCarriesTheAutostartEntry) {
  auto run = platform::RegistryKey::open(platform::Hive::CurrentUser, platform::kRunKey, true);
  ASSERT_TRUE(run) << run.error().message;
  platform::RegValue v;
  v.text = R"("/opt/the app/run" --minimized)";
  // The app is called "Example", so this also shows that value names match regardless of case, as
  // in the Windows registry. Deleting "Example" further down removes this same value.
  ASSERT_TRUE(run->set_value("EXAMPLE", v));
  EXPECT_EQ(testsupport::read_whole_file(autostart()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Example\nIcon=/icons/app.png\n"
            "Exec=\"/opt/the app/run\" --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Another program's value is not ours.
  ASSERT_TRUE(run->set_value("Other", v));
  // Neither setting nor deleting a foreign value may disturb the app's autostart file.
  ASSERT_TRUE(run->delete_value("Other"));
  EXPECT_TRUE(fs::exists(autostart()));
  ASSERT_TRUE(run->delete_value("Example"));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(platform::read_string_value(platform::Hive::CurrentUser, platform::kRunKey, "Example"));
}

TEST_F(DesktopFiles, SchemeRegistrationWritesTheEntryAndTheDefault) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // The second argument differs from the app's name on purpose: the registry text carries
  // "com.example.app", while the desktop entry's Name line still says "Example".
  ASSERT_TRUE(platform::register_url_scheme("example", "com.example.app"));
  const std::string text = testsupport::read_whole_file(entry());
  // The line breaks on both sides make the search match a whole line. The path is expected without
  // quotes, which holds while it has no space or other reserved character.
  EXPECT_NE(text.find("\nExec=" + exe->string() + " %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/example;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Example\n"), std::string::npos) << text;
  EXPECT_EQ(testsupport::read_whole_file(tmp_.path() / "config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/example=com.example.app.desktop;\n");
  EXPECT_EQ(platform::read_string_value(platform::Hive::CurrentUser, "Software\\Classes\\example", ""),
            "URL:com.example.app protocol");
  EXPECT_EQ(platform::read_string_value(platform::Hive::CurrentUser,
                                        "Software\\Classes\\example\\shell\\open\\command", ""),
            "\"" + exe->string() + "\" \"%1\"");

  // A mimeapps.list that is not a file is left alone, and the failure told.
  fs::remove(tmp_.path() / "config/mimeapps.list");
  // A folder in the file's place can be neither read nor replaced as a file, even by root, so the
  // failure does not depend on who runs the test.
  fs::create_directories(tmp_.path() / "config/mimeapps.list");
  EXPECT_FALSE(platform::register_url_scheme("example", "com.example.app"));
}

#endif

}  // namespace
