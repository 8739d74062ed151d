// Applying the selected font to generated game folders on real files: the
// journal's three states, the block in fonts.conf, the classic road, the
// restore's refusals, write failures and starts killed at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "fonts/fonts.h"
#include "platform/atomic_file.h"
#include "support/font_store.h"
#include "support/paths.h"
#include "support/steam_folder.h"
#include "util/sha256.h"

using namespace testsupport;

namespace {

using Snapshot = std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>>;

class Apply : public ::testing::Test {
 protected:
  Apply() : root_(tmp_.path() / "store" / "fonts"), game_(tmp_.path() / "game") {
    write_file(game_ / "csgo.exe", "");
    write_file(fonts_conf_of(game_), game_fonts_conf());
  }

  util::Result<void> apply(const std::optional<std::string>& selection) {
    return fonts::apply_font_to_game(catalog_, root_, game_, selection);
  }
  std::string error_of(const std::optional<std::string>& selection) {
    auto r = apply(selection);
    return r ? "<success>" : r.error().message;
  }
  path backup() const { return root_ / "backups" / fonts::install_key(std::filesystem::canonical(game_)); }
  path journal() const { return backup() / "applied.json"; }
  path mavren_font() const { return game_ / "csgo" / "panorama" / "fonts" / "mavren_font.ttf"; }
  path flash() const { return game_ / "csgo" / "resource" / "flash"; }
  static std::string read(const path& p) {
    auto r = platform::read_file(p);
    return r ? *r : "<unreadable>";
  }
  std::string conf() const { return read(fonts_conf_of(game_)); }
  fonts::Journal read_journal() const { return fonts::parse_journal(read(journal())).value(); }

  // Every file under the game folder and the store, with its bytes and time.
  Snapshot snapshot() const {
    Snapshot s;
    for (const path& top : {game_, root_}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
           it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) s[it->path().string()] = {read(it->path()), it->last_write_time()};
    }
    return s;
  }
  // The game's font folders hold no temporary of ours.
  void expect_no_temporaries() const {
    for (const path& folder : {fonts_conf_of(game_).parent_path(), flash()}) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(folder, ec);
           !ec && it != std::filesystem::directory_iterator(); ++it)
        EXPECT_NE(it->path().filename().string().front(), '.') << it->path();
    }
  }

  TempDir tmp_;
  path root_, game_;
  std::string catalog_ = test_catalog();
};

TEST_F(Apply, PanoramaPackAddsOneBlockAndTheFontThenNothingChanges) {
  store_panorama_pack(root_, "bebasneue");
  ASSERT_TRUE(apply("bebasneue"));
  const std::string original = game_fonts_conf();
  const size_t close = original.rfind("</fontconfig>");
  EXPECT_EQ(conf(), original.substr(0, close) + fonts::font_block("Bebas Neue") + original.substr(close));
  EXPECT_EQ(read(mavren_font()), test_font_bytes("bebasneue"));
  const auto j = read_journal();
  EXPECT_EQ(j.selected, "bebasneue");
  EXPECT_EQ(j.files, (std::vector<fonts::Backup>{{"csgo/panorama/fonts/fonts.conf",
                                                  util::sha256_hex(original), util::sha256_hex(conf())},
                                                 {"csgo/panorama/fonts/mavren_font.ttf", std::nullopt,
                                                  util::sha256_hex(test_font_bytes("bebasneue"))}}));
  EXPECT_EQ(read(backup() / "0.original"), original);
  EXPECT_FALSE(std::filesystem::exists(backup() / "1.original"));

  const Snapshot before = snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(apply("bebasneue"));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Apply, BlockTextAndEscaping) {
  EXPECT_EQ(
      fonts::font_block("Bebas Neue"),
      "\n<!-- MAVREN selected game font -->\n<fontpattern>.ttf</fontpattern>\n<fontpattern>mavren_font.ttf"
      "</fontpattern>\n<fontpattern>Bebas Neue</fontpattern>\n<match target=\"pattern\"><test "
      "name=\"family\" "
      "compare=\"contains\"><string>Stratum2</string></test><edit name=\"family\" mode=\"assign\" "
      "binding=\"strong\"><string>Bebas Neue</string></edit></match>\n");
  const std::string family = "A&B <x> \"q\" 'a' &amp;";
  const std::string escaped = "A&amp;B &lt;x&gt; &quot;q&quot; &apos;a&apos; &amp;amp;";
  const std::string id = store_custom_font(root_, test_font_bytes("esc"), "Esc", family);
  ASSERT_TRUE(apply(id));
  EXPECT_NE(conf().find("<fontpattern>" + escaped + "</fontpattern>"), std::string::npos);
  EXPECT_NE(conf().find("<string>" + escaped + "</string></edit>"), std::string::npos);
  EXPECT_NE(fonts::font_block("").find("<fontpattern></fontpattern>"), std::string::npos);
  EXPECT_NE(fonts::font_block("").find("<string></string></edit>"), std::string::npos);
}

TEST_F(Apply, ClearingTheSelectionRestoresTheGamesOwnFiles) {
  store_panorama_pack(root_, "bebasneue");
  ASSERT_TRUE(apply("bebasneue"));
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_EQ(conf(), game_fonts_conf());
  EXPECT_FALSE(std::filesystem::exists(mavren_font()));
  EXPECT_FALSE(std::filesystem::exists(journal()));
  ASSERT_TRUE(apply(std::nullopt));  // nothing to do
  expect_no_temporaries();
}

TEST_F(Apply, SwitchingPacksRestoresFirst) {
  store_panorama_pack(root_, "bebasneue");
  store_panorama_pack(root_, "vt323");
  ASSERT_TRUE(apply("bebasneue"));
  ASSERT_TRUE(apply("vt323"));
  EXPECT_EQ(font_block_count(conf()), 1u);
  EXPECT_NE(conf().find("<fontpattern>VT323</fontpattern>"), std::string::npos);
  EXPECT_EQ(conf().find("Bebas Neue"), std::string::npos);
  EXPECT_EQ(read(mavren_font()), test_font_bytes("vt323"));
  const auto j = read_journal();
  EXPECT_EQ(j.selected, "vt323");
  EXPECT_EQ(j.files[0].original, util::sha256_hex(game_fonts_conf()));
  EXPECT_EQ(j.files[1].original, std::nullopt);
}

TEST_F(Apply, FontConfigurationCases) {
  store_panorama_pack(root_, "bebasneue");
  const std::string two = "<fontconfig></fontconfig>\n<fontconfig>x</fontconfig>\n";
  write_file(fonts_conf_of(game_), two);
  ASSERT_TRUE(apply("bebasneue"));
  const size_t second = two.rfind("</fontconfig>");
  EXPECT_EQ(conf(), two.substr(0, second) + fonts::font_block("Bebas Neue") + two.substr(second));
  ASSERT_TRUE(apply(std::nullopt));

  // Already patched with no journal (the store was deleted): a second block, and the patched file is the
  // original.
  const std::string patched =
      conf().substr(0, conf().rfind("</fontconfig>")) + fonts::font_block("Old") + "</fontconfig>\n";
  write_file(fonts_conf_of(game_), patched);
  ASSERT_TRUE(apply("bebasneue"));
  EXPECT_EQ(font_block_count(conf()), 2u);
  EXPECT_EQ(read_journal().files[0].original, util::sha256_hex(patched));
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_EQ(conf(), patched);

  struct Case {
    const char* name;
    std::optional<std::string> conf;  // none: no file
    std::string error;
  };
  const Case cases[] = {
      {"no closing tag", "<fontconfig>\n",
       "The game's font configuration is not valid. Verify game files in Steam."},
      {"closing tag in other case", "<fontconfig></FONTCONFIG>",
       "The game's font configuration is not valid. Verify game files in Steam."},
      {"not UTF-8", "<fontconfig>\xff</fontconfig>",
       "This game installation does not have Panorama font support."},
      {"no file", std::nullopt, "This game installation does not have Panorama font support."},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(fonts_conf_of(game_));
    if (c.conf) write_file(fonts_conf_of(game_), *c.conf);
    const Snapshot before = snapshot();
    EXPECT_EQ(error_of("bebasneue"), c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_FALSE(std::filesystem::exists(journal())) << c.name;
  }
  std::filesystem::remove(fonts_conf_of(game_));
  std::filesystem::create_directories(fonts_conf_of(game_));
  EXPECT_EQ(error_of("bebasneue"), "This game installation does not have Panorama font support.");
}

TEST_F(Apply, ClassicPacks) {
  const std::string id = fonts::classic_pack_id("04b_19");
  store_pack_files(root_, id, {{"fontmapping.cfg", "map"}, {"fontlib_main.swf", "swf"}});
  const Snapshot before = snapshot();
  EXPECT_EQ(error_of(id), "Select a Panorama font pack for this CS:GO installation.");
  EXPECT_EQ(snapshot(), before);

  std::filesystem::remove_all(game_ / "csgo" / "panorama");
  ASSERT_TRUE(apply(id)) << error_of(id);
  EXPECT_EQ(read(flash() / "fontmapping.cfg"), "map");
  EXPECT_EQ(read(flash() / "fontlib_main.swf"), "swf");
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_TRUE(std::filesystem::is_empty(flash()));

  // Existing files are copied first and put back.
  write_file(flash() / "fontmapping.cfg", "game's own map");
  ASSERT_TRUE(apply(id));
  EXPECT_EQ(read(flash() / "fontmapping.cfg"), "map");
  EXPECT_EQ(read(backup() / "0.original"), "game's own map");
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_EQ(read(flash() / "fontmapping.cfg"), "game's own map");
  EXPECT_FALSE(std::filesystem::exists(flash() / "fontlib_main.swf"));

  // A font.ttf in a classic pack's cache could never be restored from the Scaleform folder.
  store_pack_files(root_, id, {{"fontmapping.cfg", "map"}, {"font.ttf", "x"}});
  EXPECT_EQ(error_of(id), "The font cache contains an invalid file.");
}

TEST_F(Apply, FilesChangedOutsideTheLauncherAreNeverOverwritten) {
  store_panorama_pack(root_, "bebasneue");
  store_panorama_pack(root_, "vt323");
  ASSERT_TRUE(apply("bebasneue"));
  write_file(mavren_font(), "edited by hand");
  const Snapshot before = snapshot();
  for (const auto& selection : std::vector<std::optional<std::string>>{"vt323", std::nullopt, "bebasneue"}) {
    EXPECT_EQ(
        error_of(selection),
        "Game font files changed outside the launcher. Restore them in Steam before changing font packs.");
    EXPECT_EQ(snapshot(), before);
  }
  // A listed file that did not exist before and that the player deleted: nothing to put back.
  std::filesystem::remove(mavren_font());
  ASSERT_TRUE(apply(std::nullopt)) << error_of(std::nullopt);
  EXPECT_EQ(conf(), game_fonts_conf());
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(Apply, AFailedWriteRestoresWhatWasWritten) {
  store_panorama_pack(root_, "bebasneue");
  std::filesystem::create_directories(mavren_font());  // the second planned file cannot be written
  EXPECT_EQ(error_of("bebasneue"), "The game font could not be applied: Is a directory (os error 21)");
  EXPECT_EQ(conf(), game_fonts_conf());
  EXPECT_TRUE(std::filesystem::exists(journal()));
  std::filesystem::remove(mavren_font());
  ASSERT_TRUE(apply("bebasneue")) << error_of("bebasneue");
  EXPECT_EQ(font_block_count(conf()), 1u);
}

TEST_F(Apply, JournalAndBackupFaults) {
  store_panorama_pack(root_, "bebasneue");
  ASSERT_TRUE(apply("bebasneue"));
  const std::string good = read(journal());

  write_file(journal(), good.substr(0, good.size() / 2));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(error_of(std::nullopt), "The game-font backup could not be read.");

  auto j = fonts::parse_journal(good).value();
  auto with = [&](auto change) {
    auto copy = j;
    change(copy);
    write_file(journal(), fonts::journal_record(copy).dump(2));
  };
  with([](fonts::Journal& c) { c.files[0].relative = "csgo/panorama/fonts/../../../outside"; });
  EXPECT_EQ(error_of(std::nullopt), "The game-font backup contains an invalid path.");
  with([](fonts::Journal& c) { c.files.push_back({"csgo.exe", std::nullopt, "x"}); });
  EXPECT_EQ(error_of(std::nullopt), "The game-font backup contains an invalid path.");

  write_file(journal(), good);
  const std::string copy = read(backup() / "0.original");
  std::filesystem::remove(backup() / "0.original");
  EXPECT_EQ(error_of(std::nullopt), "The original game-font backup could not be read.");
  write_file(backup() / "0.original", copy + " ");
  EXPECT_EQ(error_of(std::nullopt), "The original game-font backup failed verification.");
  write_file(backup() / "0.original", copy);
  ASSERT_TRUE(apply(std::nullopt));
  EXPECT_EQ(conf(), game_fonts_conf());
}

TEST_F(Apply, SelectedPackFaults) {
  const std::string custom_font = test_font_bytes("imported");
  const std::string custom = store_custom_font(root_, custom_font, "Imported", "Imported");
  struct Case {
    const char* name;
    std::string id;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"not in the catalog", "nosuchpack", [] {}, "That font pack is not in the catalog."},
      {"imported font gone", "custom-" + util::sha256_hex("gone"), [] {}, "Import this custom font again."},
      {"not downloaded", "vt323", [] {}, "The selected font is missing. Download it again in Fonts."},
      {"cache invalid", "vt323", [&] { write_file(root_ / "packs/vt323/ready.json", "{"); },
       "The selected font cache is invalid."},
      {"file name not ours", "vt323",
       [&] {
         store_pack_files(root_, "vt323", {{"font.otf", "x"}});
       },
       "The font cache contains an invalid file."},
      {"file missing", "vt323",
       [&] {
         store_panorama_pack(root_, "vt323");
         std::filesystem::remove(root_ / "packs/vt323/font.ttf");
       },
       "A selected font file is missing."},
      {"file differs from the cache", "vt323",
       [&] {
         store_panorama_pack(root_, "vt323");
         write_file(root_ / "packs/vt323/font.ttf", "tampered");
       },
       "A cached font failed verification. Download it again in Fonts."},
      {"not the catalog's font", "vt323",
       [&] { store_panorama_pack(root_, "vt323", test_font_bytes("other")); },
       "The selected font failed catalog verification."},
      {"imported font tampered with in step", custom,
       [&] {
         store_pack_files(root_, custom, {{"font.ttf", "other bytes"}});
       },
       "The selected font failed catalog verification."},
      {"only the licence", "vt323",
       [&] {
         store_pack_files(root_, "vt323", {{"OFL.txt", "l"}});
       },
       "The selected font pack is empty. Download it again."},
  };
  for (const auto& c : cases) {
    c.prepare();
    const Snapshot before = snapshot();
    EXPECT_EQ(error_of(c.id), c.error) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // The licence is never read.
  store_panorama_pack(root_, "vt323");
  std::filesystem::remove(root_ / "packs/vt323/OFL.txt");
  EXPECT_TRUE(apply("vt323")) << error_of("vt323");
}

TEST_F(Apply, OneInstallationWhateverItsPathIsCalled) {
  store_panorama_pack(root_, "bebasneue");
  ASSERT_TRUE(apply("bebasneue"));
  std::filesystem::create_directory_symlink(game_, tmp_.path() / "link");
  const auto key = fonts::install_key(std::filesystem::canonical(game_));
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(fonts::install_key(std::filesystem::canonical(tmp_.path() / "link")), key);
  const path cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  const Snapshot before = snapshot();
  EXPECT_TRUE(fonts::apply_font_to_game(catalog_, root_, "link/../game", "bebasneue"));
  EXPECT_TRUE(fonts::apply_font_to_game(catalog_, root_, "link", "bebasneue"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(error_of(std::nullopt), "<success>");
  EXPECT_EQ(fonts::apply_font_to_game(catalog_, root_, tmp_.path() / "nowhere", "bebasneue").error().message,
            "The game folder could not be opened for font setup.");
}

TEST(ManagedPaths, OnlyTheGamesFontFiles) {
  for (const char* yes : {"csgo/panorama/fonts/mavren_font.ttf", "csgo/panorama/fonts/fonts.conf",
                          "csgo/resource/flash/fontmapping.cfg", "csgo/resource/flash/fontlib.swf",
                          "csgo/resource/flash/fontlib_Ab-9.x.swf"})
    EXPECT_TRUE(fonts::is_managed_game_path(yes)) << yes;
  const std::string longest = "fontlib" + std::string(89, 'a') + ".swf";
  EXPECT_TRUE(fonts::is_managed_game_path("csgo/resource/flash/" + longest));
  EXPECT_FALSE(fonts::is_managed_game_path("csgo/resource/flash/a" + longest));
  for (const char* no : {"csgo/panorama/fonts/Fonts.conf", "csgo\\panorama\\fonts\\fonts.conf",
                         "/csgo/panorama/fonts/fonts.conf", "csgo/resource/flash/fontlib.SWF",
                         "csgo/resource/flash/fontlib/../x.swf", "csgo/resource/flash/fontlib x.swf",
                         "csgo/resource/flash/sub/fontmapping.cfg", "csgo/resource/flash/", "csgo.exe", ""})
    EXPECT_FALSE(fonts::is_managed_game_path(no)) << no;
}

TEST_F(Apply, BadJournalsNeverCrash) {
  store_panorama_pack(root_, "bebasneue");
  std::mt19937 rng(7);
  std::filesystem::create_directories(backup());
  const std::string good =
      R"({"selected":"bebasneue","files":[{"relative":"csgo/panorama/fonts/fonts.conf","original":null,"applied":"x"}]})";
  for (int i = 0; i < 300; ++i) {
    std::string text = good;
    for (int k = 0; k < 1 + i % 5; ++k) text[rng() % text.size()] = static_cast<char>(rng() % 256);
    write_file(journal(), text);
    (void)apply(i % 2 ? std::optional<std::string>("bebasneue") : std::nullopt);
  }
}

// A start killed at any moment of an apply or a restore: the next start
// always ends in a clean state, never stuck on a torn journal or file.
TEST_F(Apply, KilledAtRandomMomentsTheNextStartRecovers) {
  store_panorama_pack(root_, "bebasneue");
  store_panorama_pack(root_, "vt323");
  const std::string custom = store_custom_font(root_, test_font_bytes("mine"), "Mine", "Mine");
  const std::vector<std::optional<std::string>> selections = {"bebasneue", "vt323", std::nullopt, custom};
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"bebasneue", {"Bebas Neue", test_font_bytes("bebasneue")}},
      {"vt323", {"VT323", test_font_bytes("vt323")}},
      {custom, {"Mine", test_font_bytes("mine")}}};
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (size_t i = static_cast<size_t>(round);; ++i)
        (void)fonts::apply_font_to_game(catalog_, root_, game_, selections[i % selections.size()]);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto& selection = selections[rng() % selections.size()];
    auto r = apply(selection);
    ASSERT_TRUE(r) << "round " << round << ": " << r.error().message;
    if (selection) {
      EXPECT_EQ(font_block_count(conf()), 1u) << round;
      EXPECT_NE(conf().find("<fontpattern>" + want.at(*selection).first + "</fontpattern>"),
                std::string::npos);
      EXPECT_EQ(read(mavren_font()), want.at(*selection).second) << round;
      EXPECT_EQ(read_journal().selected, *selection) << round;
    } else {
      EXPECT_EQ(conf(), game_fonts_conf()) << round;
      EXPECT_FALSE(std::filesystem::exists(mavren_font())) << round;
      EXPECT_FALSE(std::filesystem::exists(journal())) << round;
    }
    expect_no_temporaries();
    if (HasFailure()) break;
  }
}

}  // namespace
