// The known folders, the environment and the program's own facts, as both
// systems answer them (paths_test.cpp holds the XDG rules of the Linux build).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/paths.h"
#include "util/random.h"

namespace fs = std::filesystem;

namespace {

TEST(KnownFolders, AreAbsolutePaths) {
  for (const auto& folder :
       {platform::roaming_app_data_dir(), platform::local_app_data_dir(), platform::downloads_dir()}) {
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
  }
  auto appdata = platform::appdata_env();
  ASSERT_TRUE(appdata);
  EXPECT_FALSE(appdata->empty());
}

TEST(KnownFolders, ExecutablePathIsThisProgram) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error().log_text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe)) << exe->string();
  // The native build links a folder's tests into one program, the Windows
  // build makes one program of each file.
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), "test_platform_known_folders_test.exe");
#else
  EXPECT_EQ(exe->filename(), "test_platform");
#endif
}

TEST(Environment, SetAndGetRoundTripUtf8) {
  const std::string name = "MAVREN_TEST_" + util::uuid_v4().substr(0, 8);
  EXPECT_EQ(platform::get_env(name), std::nullopt);
  const std::string value = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae";
  platform::set_env(name, value);
  EXPECT_EQ(platform::get_env(name), value);
  const auto entries = platform::environment_entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), name + "=" + value), entries.end());
  platform::set_env(name, "");
  EXPECT_EQ(platform::get_env(name), "");
}

TEST(Environment, NamesNoVariableCanHaveAnswerNone) {
  for (std::string_view bad : {std::string_view(""), std::string_view("A=B"), std::string_view("A\0B", 3)}) {
    EXPECT_EQ(platform::get_env(bad), std::nullopt);
    platform::set_env(bad, "x");  // ignored, never a crash
  }
  const std::string name = "MAVREN_TEST_" + util::uuid_v4().substr(0, 8);
  platform::set_env(name, std::string_view("a\0b", 3));
  EXPECT_EQ(platform::get_env(name), std::nullopt);
}

TEST(Platform, NamesItsSystemAndArchitecture) {
  EXPECT_TRUE(platform::os_word() == "linux" || platform::os_word() == "windows") << platform::os_word();
  EXPECT_FALSE(platform::arch_word().empty());
  EXPECT_NE(platform::arch_word(), "unknown");
}

}  // namespace
