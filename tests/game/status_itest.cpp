// launcher_status and set_game_directory through the headless launcher's
// bridge, over generated Steam folders: the twelve keys, the searched paths,
// the install issue, the account match, the saved folder and its sentences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "game/game.h"
#include "support/headless_launcher.h"
#include "support/launcher_process.h"
#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/steam_folder.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using util::Json;

namespace {

// Both ids have the full 17 digits and differ in the last one only, so a match has to compare the
// whole id.
const std::string kA = "76561198000000001", kB = "76561198000000002";

// The two program folder variables are unset before the launcher is created and stay so until
// after it is destroyed. A Steam installed on the machine running the tests therefore cannot be
// found through them.
class Status : public ::testing::Test {
 protected:
  Status() : launcher_(std::make_unique<HeadlessLauncher>()) {}

  framework::headless::CallResult call(const std::string& cmd, Json args) {
    return launcher_->be().invoke("main", cmd, std::move(args));
  }
  // Called without arguments it sends an empty object, the form without any request. A failed call
  // is reported with its answer and does not stop the test.
  Json status(Json args = Json::object()) {
    auto r = call("launcher_status", std::move(args));
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  Json status_for(const std::string& id) { return status({{"request", {{"expectedSteamId", id}}}}); }
  framework::headless::CallResult set_dir(const std::string& dir) {
    return call("set_game_directory", {{"directory", dir}});
  }
  // Points the current-user SteamPath at the folder.
  void use_steam(const SteamFolder& steam) {
    // The list is the whole content of the generated registry. Until a test calls this, no Steam
    // is registered for the launcher.
    write_registry(launcher_->registry_dir(), {{platform::Hive::CurrentUser, "Software\\Valve\\Steam",
                                                "SteamPath", reg_sz(steam.steam_dir().string())}});
  }
  std::filesystem::path saved_file() const { return launcher_->roaming_dir() / "game-directory.json"; }

  TempDir steam_root_;
  ScopedEnv x86_{"ProgramFiles(x86)", std::nullopt}, pf_{"ProgramFiles", std::nullopt};
  std::unique_ptr<HeadlessLauncher> launcher_;
};

TEST_F(Status, TwelveKeysInOrderAndEachLibraryOnce) {
  const std::string lib = (steam_root_.path() / "Lib").string();
  // Lib is named twice in the steamapps list and once more in the config list, and still may give
  // only one pair of searched paths. The game itself is in Lib alone, so the search has to go past
  // Steam's own library.
  SteamFolder steam(
      steam_root_.path(),
      {.libraries = {{}, {.name = "Lib", .games = {{.folder = "csgo legacy", .dll = Marker::install_gc}}}},
       .steamapps_vdf = library_folders_vdf({steam_root_.path().string() + "/Steam", lib, lib}),
       .config_vdf = library_folders_vdf({lib}),
       .accounts = {{kA, "0"}, {kB, "1"}}});
  use_steam(steam);
  Json want = Json::object();
  want["platform"] = "windows";
  want["appId"] = 4465480;
  want["steamInstalled"] = true;
  want["gameInstalled"] = true;
  want["gcInstalled"] = true;
  // Of the two accounts in the generated file, kB is the one marked "1", and that makes it the
  // active one.
  want["activeSteamId"] = kB;
  want["steamAccountMatches"] = true;
  want["canLaunch"] = true;
  want["steamPath"] = steam.steam_exe().string();
  want["gamePath"] = steam.game("Lib", "csgo legacy").string();
  // Each library is tried under two folder names, Steam's own library first. Both names are listed
  // whether or not the folders exist.
  want["searchedPaths"] = {steam.game("", "csgo legacy").string(),
                           steam.game("", "Counter-Strike Global Offensive").string(),
                           steam.game("Lib", "csgo legacy").string(),
                           steam.game("Lib", "Counter-Strike Global Offensive").string()};
  want["installIssue"] = nullptr;
  // Comparing the text and not the objects makes the order of the keys part of the test.
  EXPECT_EQ(util::to_compact_json(status_for(kB)), util::to_compact_json(want));
}

TEST_F(Status, ExpectedAccount) {
  SteamFolder steam(steam_root_.path(),
                    {.libraries = {{.games = {{.folder = "csgo legacy"}}}}, .accounts = {{kA, "1"}}});
  use_steam(steam);
  struct Case {
    const char* name;
    Json args;
    Json matches;
    bool can_launch;
  };
  // An id that is absent or malformed gives null, meaning there was nothing to compare; false is
  // kept for a well-formed id that differs. From the 17 digits of kA, substr(1) makes 16 and the
  // added "000" makes 20.
  const Case cases[] = {
      {"absent", Json::object(), nullptr, false},
      {"null", {{"request", {{"expectedSteamId", nullptr}}}}, nullptr, false},
      {"16 digits", {{"request", {{"expectedSteamId", kA.substr(1)}}}}, nullptr, false},
      {"leading space", {{"request", {{"expectedSteamId", " " + kA}}}}, nullptr, false},
      {"20 digits", {{"request", {{"expectedSteamId", kA + "000"}}}}, nullptr, false},
      {"the active one", {{"request", {{"expectedSteamId", kA}}}}, true, true},
      {"another one", {{"request", {{"expectedSteamId", kB}}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = status(c.args);
    EXPECT_EQ(s["steamAccountMatches"], c.matches);
    EXPECT_EQ(s["canLaunch"], c.can_launch);
    // The game-coordinator component plays no part in canLaunch.
    EXPECT_EQ(s["gcInstalled"], false);
  }
  std::filesystem::remove(steam.steam_dir() / "config" / "loginusers.vdf");
  // A well-formed id with no active account to compare it with gives false, not null.
  auto s = status_for(kA);
  EXPECT_EQ(s["activeSteamId"], nullptr);
  EXPECT_EQ(s["steamAccountMatches"], false);
  EXPECT_EQ(s["canLaunch"], false);
}

TEST_F(Status, InstallIssue) {
  SteamFolder steam(steam_root_.path(), {.libraries = {{}}});
  use_steam(steam);
  EXPECT_EQ(status()["installIssue"], "not-found");
  // The folder now exists without csgo.exe. That turns "not-found" into "incomplete", while the
  // game still does not count as installed.
  steam.add_game(steam.common(""), {.folder = "csgo legacy", .exe = false});
  EXPECT_EQ(status()["installIssue"], "incomplete");
  EXPECT_EQ(status()["gameInstalled"], false);
  // A game that appears is seen at the next call.
  steam.add_game(steam.common(""), {.folder = "csgo legacy"});
  EXPECT_EQ(status()["installIssue"], nullptr);
  EXPECT_EQ(status()["gamePath"], steam.game("", "csgo legacy").string());
}

TEST_F(Status, PathsThatAreNotUtf8AreWrittenLossily) {
  // The byte 0xff cannot occur in UTF-8. In the answer it becomes the replacement character
  // U+FFFD, the bytes EF BF BD, while the real path on disk is still used for the search.
  const std::string odd = (steam_root_.path() / "pf\xff").string();
  SteamFolder steam(steam_root_.path(), {.steam_dir = "pf\xff/Steam", .libraries = {{}}});
  // Steam is not registered in this test, so it is found through this variable alone. It is set
  // after the launcher was created, which works because the search reads it at the time of the
  // call.
  ScopedEnv pf("ProgramFiles", odd);
  auto s = status();
  EXPECT_EQ(s["steamPath"], steam_root_.path().string() + "/pf\xef\xbf\xbd/Steam/steam.exe");
  ASSERT_EQ(s["searchedPaths"].size(), 2u);
  EXPECT_EQ(s["searchedPaths"][0],
            steam_root_.path().string() + "/pf\xef\xbf\xbd/Steam/steamapps/common/csgo legacy");
}

TEST_F(Status, SetGameDirectorySentences) {
  SteamFolder steam(steam_root_.path(), {.libraries = {{.games = {{.folder = "csgo legacy"},
                                                                  {.folder = "no data", .data = false},
                                                                  {.folder = "no exe", .exe = false}}}}});
  const std::string good = steam.game("", "csgo legacy").string();
  struct Case {
    const char* name;
    std::string directory;
    const char* answer;  // nullptr: saved
  };
  // The one accepted case stands last, because each refusal also checks that no file has been
  // saved. The strings with a NUL are built with an explicit length, since a plain literal would
  // end at that byte: "\0/x" counts 3 characters and "\0/csgo.exe" counts 10.
  const Case cases[] = {
      {"relative", "steamapps/common/csgo legacy", "Enter the full path to your CS:GO folder."},
      {"empty", "", "Enter the full path to your CS:GO folder."},
      {"only quotes", " \"\" ", "Enter the full path to your CS:GO folder."},
      {"missing folder", good + "-gone", "That folder could not be opened. Check the path and drive."},
      {"the csgo subfolder", good + "/csgo",
       "csgo.exe was not found in that folder. Select the main CS:GO folder, not its csgo subfolder or the "
       "CS2 "
       "folder."},
      {"no csgo.exe", steam.game("", "no exe").string(),
       "csgo.exe was not found in that folder. Select the main CS:GO folder, not its csgo subfolder or the "
       "CS2 "
       "folder."},
      {"missing csgo subfolder", steam.game("", "no data").string(),
       "csgo.exe is present, but the csgo game-data folder is missing. Finish or repair the installation in "
       "Steam."},
      // A NUL is refused, never taken as the end of the path.
      {"a NUL inside", good + std::string("\0/x", 3),
       "That folder could not be opened. Check the path and drive."},
      {"a NUL before csgo.exe", good + std::string("\0/csgo.exe", 10),
       "That folder could not be opened. Check the path and drive."},
      {"a NUL at the end", good + std::string(1, '\0'),
       "That folder could not be opened. Check the path and drive."},
      {"a relative path with a NUL", std::string("\0", 1) + good,
       "Enter the full path to your CS:GO folder."},
      {"quoted with a trailing CSGO.EXE", "  \"" + good + "/CSGO.EXE\"\t", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_dir(c.directory);
    // A refusal is still an answer: the command replies with its sentence and does not leave the
    // caller waiting.
    ASSERT_TRUE(r.answered);
    if (c.answer) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, Json(c.answer));
      EXPECT_FALSE(std::filesystem::exists(saved_file()));
    } else {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value, nullptr);
    }
  }
  // Saved in its canonical form, without spaces, and shown without Steam.
  EXPECT_EQ(read_whole_file(saved_file()), Json(good).dump());
  // No Steam is registered here, so nothing is searched and the list of paths is empty. The game
  // is known from the saved folder alone, which is enough for gameInstalled but not for canLaunch.
  auto s = status();
  EXPECT_EQ(s["steamInstalled"], false);
  EXPECT_EQ(s["gameInstalled"], true);
  EXPECT_EQ(s["gamePath"], good);
  EXPECT_EQ(s["installIssue"], nullptr);
  EXPECT_EQ(s["searchedPaths"], Json::array());
  EXPECT_EQ(s["canLaunch"], false);

  // While the game is marked running nothing else is looked at; a failure
  // leaves the saved folder in force.
  game::GAME_RUNNING.store(true);
  // Each of these would get another sentence if the game were not running: the first two ask for
  // the full path, the third reports missing game data. The same answer for all three shows that
  // the running check comes first.
  for (const std::string& dir :
       std::vector<std::string>{"", "relative", steam.game("", "no data").string()}) {
    auto r = set_dir(dir);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json("Close CS:GO before changing its folder."));
  }
  // The flag is shared by the whole process and would refuse the calls below, and those of later
  // tests, if it stayed up.
  game::GAME_RUNNING.store(false);
  EXPECT_FALSE(set_dir(steam.game("", "no data").string()).ok);
  EXPECT_EQ(status()["gamePath"], good);
  EXPECT_EQ(read_whole_file(saved_file()), Json(good).dump());
}

TEST_F(Status, LinksResolveAndUnstorablePathsAreRefused) {
  // The two links point at complete games. They differ in the name of the target, and one of those
  // names holds the byte 0xfe, which is not valid UTF-8.
  SteamFolder steam(
      steam_root_.path(),
      {.libraries = {{.games = {{.folder = "real"}, {.folder = "bad\xfe"}}}},
       .links = {{"via", "Steam/steamapps/common/real"}, {"odd", "Steam/steamapps/common/bad\xfe"}}});
  ASSERT_TRUE(set_dir((steam_root_.path() / "via").string()).ok);
  EXPECT_EQ(status()["gamePath"], steam.game("", "real").string());
  // The link's own name is plain, but the path is resolved before it is saved, and the resolved
  // path cannot be written as JSON text. The folder saved before must stay in force.
  auto r = set_dir((steam_root_.path() / "odd").string());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("The game folder could not be saved."));
  EXPECT_EQ(status()["gamePath"], steam.game("", "real").string());

  // An application folder that cannot be created.
  std::filesystem::remove_all(launcher_->roaming_dir());
  // A plain file where the application folder should be makes creating that folder fail, whatever
  // rights the test runs with.
  write_file(launcher_->roaming_dir(), "a file in the way");
  r = set_dir(steam.game("", "real").string());
  EXPECT_EQ(r.value, Json("The game folder could not be saved."));
  std::filesystem::remove(launcher_->roaming_dir());
}

// A game folder another account could change, or whose csgo.exe, csgo_gc or
// any folder above it another account could change, is refused by
// set_game_directory and never found by the search; root's folders, the
// player's own private group and a sticky folder above it (as /tmp is) pass.
TEST_F(Status, FoldersAnotherUserCanChangeAreRefused) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  SteamFolder steam(steam_root_.path(),
                    {.libraries = {{.games = {{.folder = "csgo legacy", .dirs = {"csgo_gc"}}}}}});
  use_steam(steam);
  const auto game = steam.game("", "csgo legacy");
  const auto common = steam.common("");
  const char* refused =
      "Another user of this PC can change that folder, so MAVREN will not start the game from it. Make the "
      "folder and the folders above it writable by you alone.";
  struct Case {
    const char* name;
    std::filesystem::path item;
    // An empty owner or group means that the item keeps the one it has.
    std::optional<uid_t> owner;  // chown to this user
    std::optional<gid_t> group;
    mode_t mode;
    bool accepted;
  };
  const uid_t them = other.uid();
  // The sticky bit keeps other users from renaming or removing what is not theirs, so a folder
  // above with mode 01777 passes. It does not bind the owner of that folder, so the same mode is
  // refused when another user owns it.
  const Case cases[] = {
      {"the folder is another user's", game, them, std::nullopt, 0755, false},
      {"the folder is writable by all", game, std::nullopt, std::nullopt, 0777, false},
      {"the folder is writable by another user's group", game, std::nullopt, other.gid(), 0775, false},
      {"the folder is writable by the player's own group", game, std::nullopt, ::getegid(), 0775, true},
      {"csgo.exe is another user's", game / "csgo.exe", them, std::nullopt, 0755, false},
      {"csgo.exe is writable by all", game / "csgo.exe", std::nullopt, std::nullopt, 0666, false},
      {"csgo_gc is another user's", game / "csgo_gc", them, std::nullopt, 0755, false},
      {"a folder above is another user's", common, them, std::nullopt, 0755, false},
      {"a folder above is writable by all", common, std::nullopt, std::nullopt, 0777, false},
      {"a sticky folder above, as /tmp", common, std::nullopt, std::nullopt, 01777, true},
      {"a sticky folder above that is another user's", common, them, std::nullopt, 01777, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and mode are kept so that the item can be put back at the end of the round; otherwise
    // the next case would have two things wrong at once.
    struct stat before {};
    ASSERT_EQ(::stat(c.item.c_str(), &before), 0);
    ASSERT_EQ(::chown(c.item.c_str(), c.owner.value_or(before.st_uid), c.group.value_or(before.st_gid)), 0);
    ASSERT_EQ(::chmod(c.item.c_str(), c.mode), 0);
    auto r = set_dir(game.string());
    if (c.accepted) {
      EXPECT_TRUE(r.ok) << r.value.dump();
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.value, Json(refused));
    }
    // The search passes it over too, the saved folder included.
    EXPECT_EQ(status()["gameInstalled"], c.accepted);
    ASSERT_EQ(::chown(c.item.c_str(), before.st_uid, before.st_gid), 0);
    // st_mode also holds the type of the file. The mask keeps the permission, sticky and set-id
    // bits, which are what chmod takes.
    ASSERT_EQ(::chmod(c.item.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_EQ(status()["gamePath"], game.string());
}

// What start-up makes of game-directory.json.
TEST(StartupLoad, UsableFoldersOnly) {
  TempDir root;
  // Both folders hold a complete game, but the search looks only for its known names. It finds
  // "csgo legacy", while "elsewhere" can come from the saved file alone, so gamePath tells which
  // of the two was used.
  SteamFolder steam(root.path(),
                    {.libraries = {{.games = {{.folder = "csgo legacy"}, {.folder = "elsewhere"}}}}});
  const std::string saved = steam.game("", "elsewhere").string();
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  const std::string fallback = steam.game("", "csgo legacy").string();
  // The unusable files each fail in their own way: a path that is not absolute, a value that is no
  // string, a folder without the game, a string whose closing quote is missing, and a second value
  // after a good one.
  const Case cases[] = {
      {"relative", Json("Steam/steamapps/common/elsewhere").dump(), fallback},
      {"a number", "5", fallback},
      {"no csgo.exe", Json(steam.common("")).dump(), fallback},
      {"not JSON", "\"" + saved, fallback},
      {"two values", Json(saved).dump() + " 1", fallback},
      // Last: nothing clears a loaded folder within one process.
      {"a usable folder", Json(saved).dump(), saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file has to be in place before the launcher starts. The registry can follow afterwards,
    // as it is read when the status is asked for.
    HeadlessLauncher launcher({.roaming_files = {{"game-directory.json", c.file}}});
    write_registry(launcher.registry_dir(), {{platform::Hive::CurrentUser, "Software\\Valve\\Steam",
                                              "SteamPath", reg_sz(steam.steam_dir().string())}});
    auto s = launcher.be().invoke("main", "launcher_status", Json::object());
    EXPECT_EQ(s.value["gamePath"], c.want);
    // The file is left as it is.
    EXPECT_EQ(read_whole_file(launcher.roaming_dir() / "game-directory.json"), c.file);
  }
}

}  // namespace
