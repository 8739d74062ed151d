// The font commands through the headless launcher's bridge, over generated
// Steam folders and game trees, and the font step of a game start
// (apply_selected_font) on the same launcher: status, selection, removal,
// and a player's whole round of selecting, starting, switching and clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fonts/fonts.h"
#include "game/game.h"
#include "platform/atomic_file.h"
#include "support/font_store.h"
#include "support/headless_launcher.h"
#include "support/scoped_env.h"
#include "support/steam_folder.h"
#include "util/sha256.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using util::Json;

namespace {

// Each test gets its own launcher over the test catalog. A test seeds the font store under root()
// or a Steam folder, drives the launcher by bridge command or by start(), then checks the returned
// JSON, the exact message and the files on disk. Both routes read the same selection.json, so a
// choice made by command takes effect at the next start.
class FontCommands : public ::testing::Test {
 protected:
  FontCommands()
      : launcher_(std::make_unique<HeadlessLauncher>(LauncherOptions{.font_catalog = test_catalog()})) {}
  // The flag is a global that outlives the fixture. Without the reset, a test that sets it, or
  // stops early on a failed ASSERT, would leave the next test in the process with a running game.
  ~FontCommands() override { game::GAME_RUNNING.store(false); }

  framework::headless::CallResult call(const std::string& cmd, Json args = Json::object()) {
    return launcher_->be().invoke("main", cmd, std::move(args));
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure the
  // value is still returned, so the caller carries on with an error value.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // An error that is not a plain string is dumped as JSON, so a comparison with the expected
  // message fails and shows what came back.
  std::string error(const std::string& cmd, Json args = Json::object()) {
    auto r = call(cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd << ": " << r.value.dump();
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  // Takes Json rather than a string so that select(nullptr) can send a null id, which clears the
  // selection.
  Json select(const Json& id) { return ok("select_font_pack", {{"id", id}}); }

  path root() const { return path(*launcher_->app().app_local_data_dir()) / "fonts"; }
  std::string selection_file() const {
    auto r = platform::read_file(root() / "selection.json");
    return r ? *r : "<none>";
  }
  // A Steam folder whose library holds the game "csgo legacy", found through SteamPath.
  path install_game(bool panorama = true) {
    // The folder is built first because the registry value below needs its path. Tests call this
    // late when they want a stretch without any game folder.
    steam_ = std::make_unique<SteamFolder>(steam_root_.path(),
                                           SteamSpec{.libraries = {{.games = {{.folder = "csgo legacy"}}}}});
    write_registry(launcher_->registry_dir(), {{platform::Hive::CurrentUser, "Software\\Valve\\Steam",
                                                "SteamPath", reg_sz(steam_->steam_dir().string())}});
    const path game = steam_->game("", "csgo legacy");
    // This file decides the reported interface: with it the status says "panorama", without it
    // "classic".
    if (panorama) write_file(fonts_conf_of(game), game_fonts_conf());
    return game;
  }
  // Calls the font step directly, not through the bridge, so callers see the Result and its error
  // message.
  util::Result<void> start(const path& game) { return fonts::apply_selected_font(launcher_->app(), game); }

  // Declared before steam_, so the directory is destroyed after the object that was built inside
  // it.
  TempDir steam_root_;
  // Members are constructed in order, so both variables are handled before the launcher exists,
  // and these guards are destroyed after it.
  ScopedEnv x86_{"ProgramFiles(x86)", std::nullopt}, pf_{"ProgramFiles", std::nullopt};
  std::unique_ptr<HeadlessLauncher> launcher_;
  std::unique_ptr<SteamFolder> steam_;
};

// Asking for the status must not write: the store folder is still absent afterwards. With no game
// folder to look at, the interface is "unknown" rather than "classic".
TEST_F(FontCommands, FreshInstallationCreatesNothing) {
  const Json want = Json::parse(
      R"({"selectedId":null,"downloadedIds":[],"gameInstalled":false,"gameRunning":false,"gameUi":"unknown","customFonts":[]})");
  EXPECT_EQ(util::to_compact_json(ok("font_status")), util::to_compact_json(want));
  EXPECT_FALSE(std::filesystem::exists(root()));
}

TEST_F(FontCommands, StatusReportsTheStoreAndTheGame) {
  store_panorama_pack(root(), "vt323");
  store_panorama_pack(root(), "bebasneue");
  const std::string custom = store_custom_font(root(), test_font_bytes("mine"), "Mine", "Mine Family");
  // This id is neither stored nor in the catalog. The status reports the selection as written and
  // does not validate it.
  write_file(root() / "selection.json", R"({"selected":"not-a-pack-anywhere"})");
  const path game = install_game();
  game::GAME_RUNNING.store(true);
  Json want = Json::object();
  want["selectedId"] = "not-a-pack-anywhere";
  // The packs were stored in the opposite order, so the list does not follow creation order. The
  // imported font is left out here and appears under customFonts.
  want["downloadedIds"] = {"bebasneue", "vt323"};
  want["gameInstalled"] = true;
  want["gameRunning"] = true;
  want["gameUi"] = "panorama";
  want["customFonts"] = Json::array({{{"id", custom}, {"name", "Mine"}, {"family", "Mine Family"}}});
  EXPECT_EQ(util::to_compact_json(ok("font_status")), util::to_compact_json(want));

  std::filesystem::remove(fonts_conf_of(game));
  EXPECT_EQ(ok("font_status")["gameUi"], "classic");
  // A directory now sits at the path of the file. Mere existence is not enough, so the answer
  // stays "classic".
  std::filesystem::create_directories(fonts_conf_of(game));
  EXPECT_EQ(ok("font_status")["gameUi"], "classic");

  // A repeated key makes the preferences unreadable, even though both values agree. It is not
  // settled by taking the last one.
  write_file(root() / "selection.json", R"({"selected":"a","selected":"a"})");
  EXPECT_EQ(error("font_status"), "Font preferences could not be read.");
}

TEST_F(FontCommands, StatusWaitsForTheStoreLock) {
  std::unique_lock lock(fonts::FONT_STORE_LOCK);
  // Must be the asynchronous call: this thread holds the lock the command waits for, so a blocking
  // invoke would never return.
  auto answer = launcher_->be().invoke_async("main", "font_status", Json::object());
  // The main thread runs the command's body, which waits for the lock, so a
  // task queued behind it cannot run yet.
  std::atomic<bool> main_free{false};
  // Runs on a thread of its own because the synchronous call returns only after its task has run,
  // which cannot happen before the unlock below.
  std::thread probe([&] { launcher_->be().run_on_main_sync([&] { main_free = true; }); });
  // Gives the probe time to get through if the main thread were free. A pause that is too short
  // cannot fail correct code, it only makes the check weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(main_free.load());
  lock.unlock();
  // Joining before the unlock would deadlock, as the probe waits for the main thread and that
  // waits for the lock.
  probe.join();
  EXPECT_TRUE(main_free.load());
  // The answer is written on the main thread; read it there.
  bool answered = false, ok = false;
  launcher_->be().run_on_main_sync([&] {
    answered = answer->has_value();
    ok = answered && (*answer)->ok;
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(ok);
}

TEST_F(FontCommands, SelectionRules) {
  store_panorama_pack(root(), "bebasneue");
  const std::string classic = fonts::classic_pack_id("04b_19");
  store_pack_files(root(), classic, {{"fontmapping.cfg", "m"}, {"fontlib_a.swf", "s"}});

  EXPECT_EQ(select("bebasneue")["selectedId"], "bebasneue");
  // The whole text is compared, so the two-space indent and the missing final newline are part of
  // the expected format.
  EXPECT_EQ(selection_file(), "{\n  \"selected\": \"bebasneue\"\n}");
  struct Case {
    const char* name;
    Json id;
    std::string error;
  };
  // The first id is in the catalog but not stored. The second differs from a stored pack only in
  // letter case, so the lookup is case-sensitive. The third is a well-formed imported id, a prefix
  // and 64 hex digits, without a folder behind it.
  const Case cases[] = {
      {"not downloaded", "vt323", "Download this font pack first."},
      {"not in the catalog", "BebasNeue", "That font pack is not in the catalog."},
      {"imported font not stored", "custom-" + util::sha256_hex("x"), "Import this custom font again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error("select_font_pack", {{"id", c.id}}), c.error) << c.name;
    // A refused selection must leave the earlier choice in the file untouched.
    EXPECT_EQ(selection_file(), "{\n  \"selected\": \"bebasneue\"\n}") << c.name;
  }
  // A classic pack without a game folder passes; with a Panorama game it is refused.
  EXPECT_EQ(select(classic)["selectedId"], classic);
  // The same classic id was accepted a moment ago. The game folder created here is the one thing
  // that changes the answer.
  install_game();
  EXPECT_EQ(
      error("select_font_pack", {{"id", classic}}),
      "This classic pack is for the older Scaleform HUD. Select a Panorama pack for this installation.");
  EXPECT_EQ(select(nullptr)["selectedId"], nullptr);
  // Clearing keeps the file and stores an explicit null instead of deleting it.
  EXPECT_EQ(selection_file(), "{\n  \"selected\": null\n}");
  // A missing id counts as null here, whereas remove_custom_font reports a missing id as an error.
  EXPECT_EQ(ok("select_font_pack")["selectedId"], nullptr);
  EXPECT_EQ(error("select_font_pack", {{"id", 5}}),
            "invalid args `id` for command `select_font_pack`: invalid type: integer `5`, expected a string");
}

TEST_F(FontCommands, RemovingImportedFonts) {
  const std::string a = store_custom_font(root(), test_font_bytes("a"), "A", "A");
  const std::string b = store_custom_font(root(), test_font_bytes("b"), "B", "B");
  // A catalog id, an imported id one hex digit short, and one of the right length ending in "g",
  // which is not a hex digit. All three are turned down by their form, although a's folder exists.
  for (const std::string& id :
       {std::string("bebasneue"), a.substr(0, a.size() - 1), a.substr(0, a.size() - 1) + "g"})
    EXPECT_EQ(error("remove_custom_font", {{"id", id}}), "Only imported fonts can be removed.") << id;

  EXPECT_EQ(select(a)["selectedId"], a);
  std::string upper = a;
  // Index 7 is the length of "custom-", so the prefix keeps its case and just the hex letters
  // change. The result still passes as an imported id.
  for (size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  // Not on disk under that name, and not the stored selection byte for byte.
  EXPECT_EQ(ok("remove_custom_font", {{"id", upper}})["selectedId"], a);

  // Removing a font that is not selected leaves the selection alone.
  Json status = ok("remove_custom_font", {{"id", b}});
  EXPECT_EQ(status["selectedId"], a);
  EXPECT_EQ(status["customFonts"].size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root() / "packs" / b));

  // Removing the selected font also clears the selection, so selection.json does not keep an id
  // whose folder is gone. Repeating the removal succeeds and changes nothing.
  status = ok("remove_custom_font", {{"id", a}});
  EXPECT_EQ(status["selectedId"], nullptr);
  EXPECT_EQ(status["customFonts"], Json::array());
  EXPECT_EQ(selection_file(), "{\n  \"selected\": null\n}");
  EXPECT_EQ(ok("remove_custom_font", {{"id", a}})["selectedId"], nullptr);
  EXPECT_EQ(error("remove_custom_font"),
            "invalid args `id` for command `remove_custom_font`: command remove_custom_font missing required "
            "key id");
}

TEST_F(FontCommands, ARoundOfSelectingStartingSwitchingAndClearing) {
  const path game = install_game();
  store_panorama_pack(root(), "bebasneue");
  store_panorama_pack(root(), "vt323");
  const path mavren_font = game / "csgo/panorama/fonts/mavren_font.ttf";
  // The backup folder is named by a key made from the canonical game path, so the path is resolved
  // here before the key is computed.
  const path journal =
      root() / "backups" / fonts::install_key(std::filesystem::canonical(game)) / "applied.json";
  // Reads the file anew at each call, since every start may rewrite it.
  auto conf = [&] { return platform::read_file(fonts_conf_of(game)).value_or("<none>"); };

  ASSERT_TRUE(start(game));  // nothing selected: nothing to do
  EXPECT_EQ(conf(), game_fonts_conf());

  select("bebasneue");
  ASSERT_TRUE(start(game));
  EXPECT_EQ(font_block_count(conf()), 1u);
  EXPECT_EQ(platform::read_file(mavren_font).value_or(""), test_font_bytes("bebasneue"));

  const auto conf_time = std::filesystem::last_write_time(fonts_conf_of(game));
  const auto font_time = std::filesystem::last_write_time(mavren_font);
  const std::string journal_bytes = platform::read_file(journal).value_or("");
  // Lets the clock move on, so that a needless rewrite in the next start would show as a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A start with an unchanged selection must leave the configuration, the font and the journal as
  // they are.
  ASSERT_TRUE(start(game));
  EXPECT_EQ(std::filesystem::last_write_time(fonts_conf_of(game)), conf_time);
  EXPECT_EQ(std::filesystem::last_write_time(mavren_font), font_time);
  EXPECT_EQ(platform::read_file(journal).value_or(""), journal_bytes);

  // Switches without clearing first. The old block has to be replaced, not joined by a second one,
  // so the count stays at 1.
  select("vt323");
  ASSERT_TRUE(start(game));
  EXPECT_EQ(font_block_count(conf()), 1u);
  EXPECT_NE(conf().find("<string>VT323</string>"), std::string::npos);

  game::GAME_RUNNING.store(true);
  select(nullptr);  // allowed while the game runs; the game keeps its font
  // The selection is already null, but the start is refused before it touches the game, so the
  // block of the previous font is still there.
  auto refused = start(game);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Close CS:GO before applying a game font.");
  EXPECT_EQ(font_block_count(conf()), 1u);
  game::GAME_RUNNING.store(false);

  // The clearing that was held up now takes place: the configuration returns to its original
  // bytes, and the added font and the journal disappear.
  ASSERT_TRUE(start(game));
  EXPECT_EQ(conf(), game_fonts_conf());
  EXPECT_FALSE(std::filesystem::exists(mavren_font));
  EXPECT_FALSE(std::filesystem::exists(journal));
}

// The selection command can check a classic pack only against the game present at that moment. The
// start therefore checks again, here against a game that appeared after the choice was made.
TEST_F(FontCommands, StartRefusesAClassicPackOnAPanoramaGame) {
  const std::string classic = fonts::classic_pack_id("Road Rage");
  store_pack_files(root(), classic, {{"fontmapping.cfg", "m"}, {"fontlib_a.swf", "s"}});
  select(classic);  // no game folder yet: accepted
  const path game = install_game();
  auto r = start(game);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Select a Panorama font pack for this CS:GO installation.");

  // On a Scaleform installation the files go to its resource/flash folder.
  std::filesystem::remove_all(game / "csgo" / "panorama");
  // The stored selection has not changed. The same pack is accepted now because the panorama
  // folder is gone.
  ASSERT_TRUE(start(game));
  EXPECT_EQ(platform::read_file(game / "csgo/resource/flash/fontlib_a.swf").value_or(""), "s");
}

TEST_F(FontCommands, StartWithUnreadablePreferences) {
  const path game = install_game();
  // The byte order mark in front of an otherwise valid object makes the file unreadable. That has
  // to stop the start with an error and not pass as "nothing selected".
  write_file(root() / "selection.json", "\xEF\xBB\xBF{}");
  auto r = start(game);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Font preferences could not be read.");
}

}  // namespace
