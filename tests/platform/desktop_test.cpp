#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

namespace {

TEST(DesktopText, WindowsCommandLinesSplitAsWindowsDoes) {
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
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_line(c.argv, c.field), c.exec) << c.argv[0];
}

TEST(DesktopText, DefaultHandlerMergesIntoMimeapps) {
  const std::string mime = "x-scheme-handler/mavren";
  const std::string ours = "com.mavrencsgo.launcher.desktop";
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
    EXPECT_EQ(platform::with_default_handler(after, mime, ours), after) << "not stable: " << after;
  }
}

class DesktopFiles : public ::testing::Test {
 protected:
  DesktopFiles()
      : registry_("MAVREN_REGISTRY_DIR", (tmp_.path() / "reg").string()),
        config_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
        data_("XDG_DATA_HOME", (tmp_.path() / "data").string()) {
    platform::set_desktop_app({"com.example.app", "Example", "/icons/app.png"});
  }
  ~DesktopFiles() override { platform::set_desktop_app({}); }

  fs::path autostart() const { return tmp_.path() / "config/autostart/com.example.app.desktop"; }
  fs::path entry() const { return tmp_.path() / "data/applications/com.example.app.desktop"; }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv registry_, config_, data_;
};

TEST_F(DesktopFiles, TheAppsRunValueCarriesTheAutostartEntry) {
  auto run = platform::RegistryKey::open(platform::Hive::CurrentUser, platform::kRunKey, true);
  ASSERT_TRUE(run) << run.error().message;
  platform::RegValue v;
  v.text = R"("/opt/the app/run" --minimized)";
  ASSERT_TRUE(run->set_value("EXAMPLE", v));
  EXPECT_EQ(testsupport::read_whole_file(autostart()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Example\nIcon=/icons/app.png\n"
            "Exec=\"/opt/the app/run\" --minimized\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Another program's value is not ours.
  ASSERT_TRUE(run->set_value("Other", v));
  ASSERT_TRUE(run->delete_value("Other"));
  EXPECT_TRUE(fs::exists(autostart()));
  ASSERT_TRUE(run->delete_value("Example"));
  EXPECT_FALSE(fs::exists(autostart()));
  EXPECT_FALSE(platform::read_string_value(platform::Hive::CurrentUser, platform::kRunKey, "Example"));
}

TEST_F(DesktopFiles, SchemeRegistrationWritesTheEntryAndTheDefault) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(platform::register_url_scheme("example", "com.example.app"));
  const std::string text = testsupport::read_whole_file(entry());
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
  fs::create_directories(tmp_.path() / "config/mimeapps.list");
  EXPECT_FALSE(platform::register_url_scheme("example", "com.example.app"));
}

}  // namespace
