// Importing the player's own fonts: the font checks over generated fonts
// (chosen character-map subtables and name records), DejaVu Sans as one real
// font, and the command through the headless launcher's bridge: the size
// limits, the writes, the selection and the 32-font limit.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fonts/fonts.h"
#include "platform/atomic_file.h"
#include "support/font_store.h"
#include "support/headless_launcher.h"
#include "support/sfnt_builder.h"
#include "util/base64.h"
#include "util/sha256.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using util::Json;

namespace {

// A font installed on the machine running the tests. Without it read_all returns an empty string
// and the tests that use it fail.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Binary mode keeps the bytes exact, which the digests depend on. A file that cannot be opened
// gives an empty string, not an error.
std::string read_all(const char* file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "family " prefix keeps a font that happens to be named like an error message apart from a
// real refusal.
std::string family_answer(const SfntSpec& spec) {
  auto r = fonts::imported_font_family(build_sfnt(spec));
  return r ? "family " + *r : r.error().message;
}

// Starts from a font that passes all checks and replaces just the name records, so the outcome can
// be put down to them.
SfntSpec with_names(std::vector<NameRecord> names) {
  SfntSpec s = text_font_spec();
  s.names = std::move(names);
  return s;
}
SfntSpec with_cmaps(std::vector<CmapSubtable> cmaps) {
  SfntSpec s = text_font_spec();
  s.cmaps = std::move(cmaps);
  return s;
}

constexpr const char* kChars = "Choose a text font with letters, numbers and the dollar symbol.";
constexpr const char* kNoName = "This font has no readable family name.";

// Names with id 16 are tried before id 1, whatever their order in the font. A record that is blank
// after trimming, longer than 128 bytes, badly encoded or holding a control character is passed
// over and the search goes on. Control characters are looked for before trimming, which is why a
// trailing tab rules a name out while trailing spaces do not.
TEST(ImportedFont, CharacterMapAndFamilyName) {
  SfntSpec otto = text_font_spec();
  otto.cff = true;
  SfntSpec no_cmap = text_font_spec();
  no_cmap.with_cmap = false;
  // The numbers of a subtable are platform, encoding and format, and the argument of ascii_glyphs
  // names the characters left out. In the row with two partial maps one lacks "$" and the other
  // "A", so it passes only if each character is looked up across the subtables. An unreadable
  // subtable ends that search, but does no harm once an earlier one has supplied everything.
  struct Case {
    const char* what;
    SfntSpec spec;
    std::string want;
  } cases[] = {
      {"a TrueType text font", text_font_spec(), "family Test Sans"},
      {"an OpenType font with CFF outlines", otto, "family Test Sans"},
      {"no cmap table", no_cmap, kChars},
      {"a (3,0) symbol map only", with_cmaps({{3, 0, 4, ascii_glyphs()}}), kChars},
      {"no dollar sign", with_cmaps({{3, 1, 4, ascii_glyphs("$")}}), kChars},
      {"a Macintosh map is not asked", with_cmaps({{1, 0, 0, ascii_glyphs()}}), kChars},
      {"(3,10) format 12", with_cmaps({{3, 10, 12, ascii_glyphs()}}), "family Test Sans"},
      {"(0,3) format 6", with_cmaps({{0, 3, 6, ascii_glyphs()}}), "family Test Sans"},
      {"the characters may come from different subtables",
       with_cmaps({{3, 1, 4, ascii_glyphs("$")}, {0, 3, 12, ascii_glyphs("A")}}), "family Test Sans"},
      {"format 0 glyph 0 maps nothing", with_cmaps({{0, 3, 0, ascii_glyphs("9")}}), kChars},
      {"an unreadable subtable ends the walk",
       with_cmaps({{3, 1, 4, {}, {}, 0x7fff0000}, {0, 3, 12, ascii_glyphs()}}), kChars},
      {"an unreadable subtable after the mapping one",
       with_cmaps({{0, 3, 12, ascii_glyphs()}, {3, 1, 4, {}, {}, 0x7fff0000}}), "family Test Sans"},
      {"a symbol font's (3,0) names count",
       [] {
         // Only the name record is marked as symbol encoding. The character map stays that of the
         // text font, because a (3,0) map alone would be refused first.
         SfntSpec s = with_names({{3, 0, 0x409, 1, utf16be("Symbolic")}});
         return s;
       }(),
       "family Symbolic"},
      {"Macintosh names only", with_names({mac_name(1, "Mac Family"), mac_name(16, "Mac Typo")}), kNoName},
      {"id 16 before id 1", with_names({windows_name(1, "Family"), windows_name(16, "Typographic")}),
       "family Typographic"},
      {"id 16 of spaces falls back to id 1", with_names({windows_name(16, "   "), windows_name(1, "Family")}),
       "family Family"},
      {"spaces trimmed", with_names({windows_name(1, " Spaced ")}), "family Spaced"},
      {"Unicode white space trimmed", with_names({unicode_name(1, "\u3000Wide\u00a0")}), "family Wide"},
      {"a trailing tab disqualifies", with_names({windows_name(16, "Tabbed\t"), windows_name(1, "Plain")}),
       "family Plain"},
      {"a control character disqualifies", with_names({windows_name(1, "Bad\u0085Name")}), kNoName},
      {"128 bytes qualify", with_names({windows_name(1, std::string(128, 'n'))}),
       "family " + std::string(128, 'n')},
      {"129 bytes do not", with_names({windows_name(1, std::string(129, 'n'))}), kNoName},
      {"an unpaired surrogate", with_names({{3, 1, 0x409, 1, std::string("\xd8\x01\x00\x41", 4)}}), kNoName},
      {"other Windows encodings are not read", with_names({{3, 10, 0x409, 1, utf16be("Ten")}}), kNoName},
      {"the first qualifying record wins",
       with_names({windows_name(1, ""), unicode_name(1, "First"), windows_name(1, "Second")}),
       "family First"},
  };
  for (const auto& c : cases) EXPECT_EQ(family_answer(c.spec), c.want) << c.what;

  // The length is given because the text starts with a zero byte: 4 signature bytes and 7 letters
  // make 11. The signature is a valid TrueType one, so the refusal comes from what follows it.
  EXPECT_EQ(fonts::imported_font_family(std::string("\x00\x01\x00\x00garbage", 11)).error().message,
            "This file is not a valid TTF or OTF font.");
  EXPECT_EQ(fonts::imported_font_family(read_all(kDejaVu)).value(), "DejaVu Sans");
}

// Each test starts with its own launcher and no store folder, and sends fonts as base64 text
// through the bridge. Whether the folder exists afterwards shows if a refused import wrote
// something.
class ImportCommand : public ::testing::Test {
 protected:
  ImportCommand()
      : launcher_(std::make_unique<HeadlessLauncher>(LauncherOptions{.font_catalog = test_catalog()})) {}

  framework::headless::CallResult import(const std::string& base64) {
    return launcher_->be().invoke("main", "import_font_pack", Json{{"data", base64}});
  }
  std::string refused(const std::string& base64) {
    auto r = import(base64);
    EXPECT_FALSE(r.ok);
    return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
  }
  path root() const { return path(*launcher_->app().app_local_data_dir()) / "fonts"; }
  bool store_exists() const { return std::filesystem::exists(root()); }

  std::unique_ptr<HeadlessLauncher> launcher_;
};

TEST_F(ImportCommand, DejaVuIsStoredByteExactAndSelected) {
  const std::string font = read_all(kDejaVu);
  // Stops here when the system font is missing, since read_all would have returned an empty
  // string.
  ASSERT_GT(font.size(), 100000u);
  auto r = import(util::base64_encode(font));
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The id is derived from the bytes of the file, so the same font gets the same id each time it
  // is imported.
  const std::string id = "custom-" + util::sha256_hex(font);
  EXPECT_EQ(r.value["selectedId"], id);
  ASSERT_EQ(r.value["customFonts"].size(), 1u);
  EXPECT_EQ(r.value["customFonts"][0],
            (Json{{"id", id}, {"name", "DejaVu Sans"}, {"family", "DejaVu Sans"}}));
  EXPECT_EQ(platform::read_file(root() / "packs" / id / "font.ttf").value(), font);
  // The record of an imported font lists the font alone; there is no licence file as in a
  // downloaded pack.
  EXPECT_EQ(platform::read_file(root() / "packs" / id / "ready.json").value(),
            "{\n  \"files\": [\n    [\n      \"font.ttf\",\n      \"" + util::sha256_hex(font) +
                "\"\n    ]\n  ]\n}");
  EXPECT_EQ(platform::read_file(root() / "selection.json").value(), "{\n  \"selected\": \"" + id + "\"\n}");
}

// The limit is 8 * 1024 * 1024 = 8388608 bytes. In base64 that is 2796202 full groups and one
// padded group, 2796203 * 4 = 11184812 characters. Longer text is refused before decoding, with a
// message of its own. Text of exactly that length can still hold one byte too many, so the size is
// checked again after decoding.
TEST_F(ImportCommand, TextAndSizeLimits) {
  EXPECT_EQ(refused(std::string(11184813, 'A')), "Choose a font smaller than 8 MB.");
  // 11,184,812 characters without padding decode to 8,388,609 bytes.
  EXPECT_EQ(refused(std::string(11184812, 'A')), "Choose a TTF or OTF font smaller than 8 MB.");
  // In turn: a line break, a data URL prefix, the URL-safe alphabet, missing padding, and leftover
  // bits that are not zero, as the final "B" sets a bit that the padding leaves unused.
  for (const std::string bad :
       {"AAAA\nAAAA", "data:font/ttf;base64,AAEAAA==", "AAEA-A__", "AAEAAA", "AAEAAB=="})
    EXPECT_EQ(refused(bad), "The font file could not be read.") << bad;
  // Empty text is valid base64 for zero bytes, so it passes decoding and fails the check on the
  // decoded data.
  EXPECT_EQ(refused(""), "Choose a TTF or OTF font smaller than 8 MB.");
  // Replaces just the four signature bytes of a good font, so the signature alone causes the
  // refusal. The collection signature below works the same way.
  EXPECT_EQ(refused(util::base64_encode("wOFF" + build_sfnt(text_font_spec()).substr(4))),
            "Choose a TTF or OTF font smaller than 8 MB.");
  EXPECT_EQ(refused(util::base64_encode("ttcf" + build_sfnt(text_font_spec()).substr(4))),
            "Choose a TTF or OTF font smaller than 8 MB.");
  // One byte short of a full signature. The length is passed explicitly because the literal begins
  // with a zero byte.
  EXPECT_EQ(refused(util::base64_encode(std::string("\x00\x01\x00", 3))),
            "Choose a TTF or OTF font smaller than 8 MB.");
  EXPECT_EQ(refused(util::base64_encode(build_sfnt(with_cmaps({{3, 1, 4, ascii_glyphs("a")}})))), kChars);
  // Covers all refusals above at once: none of them may have created the store folder.
  EXPECT_FALSE(store_exists());

  SfntSpec big = text_font_spec();
  // The largest font accepted. Its text has exactly the 11184812 characters at which one byte more
  // was refused above.
  big.total_size = 8388608;
  const std::string font = build_sfnt(big);
  const std::string text = util::base64_encode(font);
  ASSERT_EQ(text.size(), 11184812u);
  auto r = import(text);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["selectedId"], "custom-" + util::sha256_hex(font));
  EXPECT_EQ(r.value["customFonts"][0]["name"], "Test Sans");
}

TEST_F(ImportCommand, ThirtyTwoFontsAtMost) {
  std::vector<std::string> ids;
  // Font i gets 4 * (i + 1) extra bytes at its end, which gives each one a different digest and so
  // a different id.
  for (int i = 0; i < 32; ++i)
    ids.push_back(store_custom_font(root(), build_sfnt(text_font_spec()) + std::string(4 * (i + 1), 'x'),
                                    "Font " + std::to_string(i), "Font " + std::to_string(i)));
  const std::string selection_before = "{\n  \"selected\": null\n}";
  // Written up front so that the check after the refusal compares against a real file.
  ASSERT_TRUE(platform::write_file_atomic(root() / "selection.json", selection_before));
  SfntSpec fresh = with_names({windows_name(1, "Newcomer")});
  const std::string font = build_sfnt(fresh);
  EXPECT_EQ(refused(util::base64_encode(font)),
            "Remove a custom font before importing another. You can keep up to 32.");
  // The limit is checked before the pack is written, so no folder is left behind.
  EXPECT_FALSE(std::filesystem::exists(root() / "packs" / ("custom-" + util::sha256_hex(font))));
  EXPECT_EQ(platform::read_file(root() / "selection.json").value(), selection_before);

  // One of the 32 again is written again and selected.
  const std::string again = build_sfnt(text_font_spec()) + std::string(4 * 5, 'x');
  // 4 * 5 extra bytes are what font i = 4 got, hence ids[4]. A full store turns away new ids but
  // not one it already holds, and the count stays at 32.
  auto r = import(util::base64_encode(again));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["selectedId"], ids[4]);
  EXPECT_EQ(r.value["customFonts"].size(), 32u);
}

}  // namespace
