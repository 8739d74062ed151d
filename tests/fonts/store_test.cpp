// The font store on real files: the JSON writer's exact bytes, the record
// readers' rules, the selection, the downloaded packs and the imported fonts.
#include <gtest/gtest.h>

#include "fonts/fonts.h"
#include "platform/atomic_file.h"
#include "support/font_store.h"
#include "support/paths.h"
#include "support/steam_folder.h"
#include "util/sha256.h"

using namespace testsupport;
using util::Json;

namespace {

// A failed read comes back as a marker text, so the byte comparisons below fail with a visible
// difference instead of dereferencing an empty result.
std::string read(const path& p) {
  auto r = platform::read_file(p);
  return r ? *r : "<unreadable>";
}

TEST(FontStoreWriter, WritesTheRecordsExactly) {
  TempDir tmp;
  // Neither folder exists yet, so the first write also shows that the writer creates missing
  // parents.
  const path root = tmp.path() / "deep" / "fonts";
  struct Case {
    const char* name;
    Json record;
    std::string bytes;
  };
  // The expected texts pin the layout: two spaces per level, no newline at the end, an empty list
  // kept as [] on one line, and an absent value written as null rather than left out. Quotes,
  // backslashes and tabs are escaped, while the two UTF-8 bytes of é pass through unchanged.
  const Case cases[] = {
      {"selection", fonts::selection_record("bebasneue"), "{\n  \"selected\": \"bebasneue\"\n}"},
      {"no selection", fonts::selection_record(std::nullopt), "{\n  \"selected\": null\n}"},
      {"cached", fonts::cached_record({{"font.ttf", "ab"}, {"OFL.txt", "cd"}}),
       "{\n  \"files\": [\n    [\n      \"font.ttf\",\n      \"ab\"\n    ],\n    [\n      \"OFL.txt\",\n     "
       " "
       "\"cd\"\n    ]\n  ]\n}"},
      {"empty cache", fonts::cached_record({}), "{\n  \"files\": []\n}"},
      {"custom font", fonts::custom_font_record({"custom-x", "Caf\xc3\xa9 \"Q\"\\", "Tab\there"}),
       "{\n  \"id\": \"custom-x\",\n  \"name\": \"Caf\xc3\xa9 \\\"Q\\\"\\\\\",\n  \"family\": "
       "\"Tab\\there\"\n}"},
      {"journal",
       fonts::journal_record({"a",
                              {{"csgo/panorama/fonts/fonts.conf", "o", "p"},
                               {"csgo/panorama/fonts/mavren_font.ttf", std::nullopt, "q"}}}),
       "{\n  \"selected\": \"a\",\n  \"files\": [\n    {\n      \"relative\": "
       "\"csgo/panorama/fonts/fonts.conf\",\n"
       "      \"original\": \"o\",\n      \"applied\": \"p\"\n    },\n    {\n      \"relative\": "
       "\"csgo/panorama/fonts/mavren_font.ttf\",\n      \"original\": null,\n      \"applied\": \"q\"\n    "
       "}\n  ]\n}"},
  };
  for (const auto& c : cases) {
    const path file = root / "packs" / c.name / "record.json";
    ASSERT_TRUE(fonts::write_json_file(file, c.record)) << c.name;
    EXPECT_EQ(read(file), c.bytes) << c.name;
  }
  // Replaced whole: a longer old content leaves nothing behind, and no temporary stays.
  const path sel = root / "selection.json";
  // The first record is over 500 bytes long and the second 21, so overwriting in place without
  // shortening the file would leave x's after the closing brace.
  ASSERT_TRUE(fonts::write_json_file(sel, fonts::selection_record(std::string(500, 'x'))));
  ASSERT_TRUE(fonts::write_json_file(sel, fonts::selection_record("a")));
  EXPECT_EQ(read(sel), "{\n  \"selected\": \"a\"\n}");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 2u);  // packs/ and selection.json

  // A bare file name has an empty parent path, which the writer refuses instead of writing to the
  // current folder.
  auto no_parent = fonts::write_json_file("selection.json", fonts::selection_record("a"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Invalid font storage path.");
  // A regular file stands where a folder is needed, so the parents cannot be created; the system's
  // own error text and number end up in the message.
  write_file(tmp.path() / "blocker", "a file");
  auto blocked =
      fonts::write_json_file(tmp.path() / "blocker" / "x" / "ready.json", fonts::cached_record({}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "Not a directory (os error 20)");
}

TEST(FontStoreReader, SelectionRules) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<std::string> want;
    std::string error;  // empty: success
  };
  // A missing file, an empty object and null all mean that nothing is selected, which is not an
  // error. Unknown keys are skipped even when repeated, but a second "selected" is refused rather
  // than letting one of the two values win. The 10000 nested arrays sit under a key the reader
  // ignores, so even a skipped value must not be nested too deeply.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"empty object", "{}", std::nullopt, ""},
      {"null", R"({"selected":null})", std::nullopt, ""},
      {"id", " \t\r\n{\"selected\":\"vt323\"}\n ", "vt323", ""},
      {"extra keys", R"({"x":1,"selected":"a","y":{"z":[1,2]}})", "a", ""},
      {"repeated unknown keys", R"({"x":1,"x":{"q":1,"q":2},"selected":"a"})", "a", ""},
      {"selected twice", R"({"selected":"a","selected":"b"})", std::nullopt,
       "Font preferences could not be read."},
      {"empty file", "", std::nullopt, "Font preferences could not be read."},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "Font preferences could not be read."},
      {"comment", "{} // c", std::nullopt, "Font preferences could not be read."},
      {"trailing value", "{} {}", std::nullopt, "Font preferences could not be read."},
      {"number", R"({"selected":5})", std::nullopt, "Font preferences could not be read."},
      {"array", R"(["a"])", std::nullopt, "Font preferences could not be read."},
      {"null document", "null", std::nullopt, "Font preferences could not be read."},
      {"number document", "5", std::nullopt, "Font preferences could not be read."},
      {"text document", R"("x")", std::nullopt, "Font preferences could not be read."},
      {"boolean document", "true", std::nullopt, "Font preferences could not be read."},
      {"deep unknown value", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}",
       std::nullopt, "Font preferences could not be read."},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one case's file from being read by another.
    TempDir tmp;
    if (c.file) write_file(tmp.path() / "selection.json", *c.file);
    auto r = fonts::read_selection(tmp.path());
    // There are two layers here: r tells whether reading worked, and *r whether an id was stored,
    // so *r may be empty on success.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
  TempDir tmp;
  // A folder with the file's name exists but cannot be read as a file, and this gets a different
  // message from bad content.
  std::filesystem::create_directories(tmp.path() / "selection.json");
  auto folder = fonts::read_selection(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Font preferences could not be opened.");
  // The fallback is used only on an error and would make a filled optional, which counts as true.
  // The check therefore passes only if a missing folder reads as success with no selection.
  EXPECT_FALSE(fonts::read_selection(tmp.path() / "missing" / "fonts").value_or("x"));
}

TEST(FontStoreReader, CacheAndJournalRecords) {
  EXPECT_EQ(fonts::parse_cached(R"({"files":[["a","b"]],"files2":3})").value(),
            (std::vector<fonts::CachedFile>{{"a", "b"}}));
  // The list must be present exactly once and be an array, and an entry must be an array of
  // exactly two strings.
  for (const char* bad : {R"({})", R"({"files":[["a"]]})", R"({"files":[["a","b","c"]]})",
                          R"({"files":[["a",1]]})", R"({"files":{}})", R"({"files":[],"files":[]})"})
    EXPECT_FALSE(fonts::parse_cached(bad)) << bad;

  // The first entry leaves out "original", which reads the same as the null the writer puts there.
  // Unknown keys inside an entry are ignored too.
  auto j = fonts::parse_journal(
      R"({"selected":"s","files":[{"relative":"r","applied":"p","extra":[{}]},{"relative":"q","original":"o","applied":"z"}]})");
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->selected, "s");
  EXPECT_EQ(j->files, (std::vector<fonts::Backup>{{"r", std::nullopt, "p"}, {"q", "o", "z"}}));
  // Both top-level keys and an entry's "applied" are required. "original" may be absent but not a
  // number, and a repeated known key is refused even when both values agree.
  for (const char* bad :
       {R"({"files":[]})", R"({"selected":"s"})", R"({"selected":"s","files":[{"relative":"r"}]})",
        R"({"selected":"s","files":[{"relative":"r","applied":"p","applied":"p"}]})",
        R"({"selected":"s","files":[{"relative":"r","original":1,"applied":"p"}]})"})
    EXPECT_FALSE(fonts::parse_journal(bad)) << bad;
}

// The results are thrown away because a changed text may still be a valid record; the loop fails
// only if a parser crashes or throws.
TEST(FontStoreReader, BadInputNeverCrashes) {
  const std::string seeds[] = {
      R"({"selected":"a"})", R"({"files":[["font.ttf","ab"]]})",
      R"({"id":"custom-x","name":"n","family":"f"})",
      R"({"selected":"s","files":[{"relative":"r","original":null,"applied":"p"}]})"};
  // The fixed start value gives the same 2000 texts on every run, so a failure can be repeated.
  // The unsigned arithmetic wraps at 32 bits, which is well defined.
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int i = 0; i < 2000; ++i) {
    std::string text = seeds[i % 4];
    // The seed's index also sets the number of edits: i = 3 takes the journal text and changes it
    // four times, i = 4 takes the selection text and changes it once.
    for (int k = 0; k < 1 + i % 4; ++k) {
      // The position may equal the text's length; an insertion then appends, and a replacement is
      // skipped because there is no byte to change.
      const size_t at = next() % (text.size() + 1);
      // The literal holds nine characters and its closing NUL, so indices 0 to 9 all lie inside it
      // and two of them insert a NUL byte.
      if (next() % 2)
        text.insert(at, 1, "{}[]\",:0\x00"[next() % 10]);
      else if (at < text.size())
        text[at] = static_cast<char>(next() % 256);
    }
    (void)fonts::parse_selection(text);
    (void)fonts::parse_cached(text);
    (void)fonts::parse_custom_font(text);
    (void)fonts::parse_journal(text);
  }
  // Here the nesting sits under a key both readers know. A reader that recursed once per bracket
  // without a limit could run out of stack.
  const std::string deep = "{\"files\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(fonts::parse_cached(deep));
  EXPECT_FALSE(fonts::parse_journal(deep));
}

TEST(FontStore, CustomFontIds) {
  const std::string hex64 = util::sha256_hex("x");
  std::string upper = hex64;
  // The cast matters because std::toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(fonts::is_custom_font_id("custom-" + hex64));
  EXPECT_TRUE(fonts::is_custom_font_id("custom-" + upper));
  // Dropping a digit leaves 63 and adding one makes 65. Dropping one and adding "g" keeps the
  // length at 64, so only the character is wrong.
  EXPECT_FALSE(fonts::is_custom_font_id("custom-" + hex64.substr(1)));
  EXPECT_FALSE(fonts::is_custom_font_id("custom-" + hex64 + "0"));
  EXPECT_FALSE(fonts::is_custom_font_id("custom-" + hex64.substr(1) + "g"));
  EXPECT_FALSE(fonts::is_custom_font_id("Custom-" + hex64));
  EXPECT_FALSE(fonts::is_custom_font_id("bebasneue"));
}

TEST(FontStore, DownloadedPacksAreThoseWithReadyFiles) {
  TempDir tmp;
  const path root = tmp.path();
  auto catalog = fonts::parse_font_catalog(test_catalog()).value();
  store_panorama_pack(root, "vt323");
  store_panorama_pack(root, "bebasneue");
  // A font without ready.json does not count as downloaded, nor does a pack whose ready.json is a
  // folder.
  write_file(root / "packs" / "rajdhani" / "font.ttf", "no ready file");
  std::filesystem::create_directories(root / "packs" / "bungee" / "ready.json");
  store_pack_files(root, fonts::classic_pack_id("04b_19"),
                   {{"fontmapping.cfg", "m"}, {"fontlib_a.swf", "s"}});
  const std::string custom = store_custom_font(root, test_font_bytes("c"), "C", "C");
  write_file(root / "packs" / "invalid-ready" / "ready.json", "not json");  // not a catalog id
  // vt323 was stored first but is expected second, so the result does not follow the order of
  // storing. The imported font is left out although it was stored too.
  EXPECT_EQ(fonts::downloaded_pack_ids(root, catalog),
            (std::vector<std::string>{"bebasneue", "vt323", fonts::classic_pack_id("04b_19")}));
  EXPECT_EQ(fonts::downloaded_pack_ids(root / "nothing", catalog), std::vector<std::string>{});
}

TEST(FontStore, ImportedFontsQualifyByFolderNameReadyFileAndRecord) {
  TempDir tmp;
  const path root = tmp.path();
  const std::string hex = util::sha256_hex("font");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto make = [&](const std::string& folder, const std::string& custom_json, bool ready = true) {
    if (ready) write_file(root / "packs" / folder / "ready.json", "{\"files\":[]}");
    write_file(root / "packs" / folder / "custom.json", custom_json);
  };
  const std::string good = R"({"id":"custom-other","name":"N","family":"F"})";
  // This is the only folder that qualifies. Its record names another id on purpose: the id in the
  // result must come from the folder.
  make("custom-" + upper, good);
  make("custom-" + hex.substr(1), good);
  make("custom-" + hex + "0", good);
  make("custom-" + hex.substr(1) + "z", good);
  make("custom-" + util::sha256_hex("no family"), R"({"id":"x","name":"N"})");
  make("custom-" + util::sha256_hex("no ready"), good, false);
  make("custom-" + util::sha256_hex("bad json"), "{");
  write_file(root / "packs" / ("custom-" + util::sha256_hex("no record")) / "ready.json", "{}");
  // The variable may share the namespace's name, because a name before :: is looked up only among
  // namespaces and types.
  auto fonts = fonts::list_custom_fonts(root);
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_EQ(fonts[0], (fonts::CustomFont{"custom-" + upper, "N", "F"}));
  EXPECT_TRUE(fonts::list_custom_fonts(root / "missing").empty());
}

TEST(FontStore, ImportedFontsAreCappedAndSortedWithoutCase) {
  TempDir tmp;
  const path root = tmp.path();
  // Numbers 100 to 139 all have three digits, so text order equals number order, and no two names
  // are equal once lower-cased. A byte-wise sort would put every "Font" before every "font" and
  // break the check below.
  for (int i = 0; i < 40; ++i)
    store_custom_font(root, test_font_bytes("f" + std::to_string(i)),
                      (i % 2 ? "font " : "Font ") + std::to_string(100 + i), "F");
  auto fonts = fonts::list_custom_fonts(root);
  ASSERT_EQ(fonts.size(), 32u);
  for (size_t i = 1; i < fonts.size(); ++i)
    EXPECT_LT(fonts::unicode_lower(fonts[i - 1].name), fonts::unicode_lower(fonts[i].name));

  TempDir small;
  const std::string beta = store_custom_font(small.path(), test_font_bytes("b"), "beta", "B");
  const std::string alpha = store_custom_font(small.path(), test_font_bytes("a"), "Alpha", "A");
  // Greek capitals sort before the small letters by bytes; lower-cased, alpha comes before omega.
  const std::string omega = store_custom_font(small.path(), test_font_bytes("o"), "\xce\xa9mega", "O");
  const std::string greek_alpha =
      store_custom_font(small.path(), test_font_bytes("ga"), "\xce\xb1lpha", "GA");
  const std::string lower_a = store_custom_font(small.path(), test_font_bytes("la"), "a", "a");
  const std::string upper_a = store_custom_font(small.path(), test_font_bytes("ua"), "A", "A");
  // "a" and "A" tie once lower-cased, so their expected order is taken from the folder listing
  // itself. They come before "Alpha" because "a" is a prefix of it.
  std::vector<std::string> listing_order;
  for (const auto& e : std::filesystem::directory_iterator(small.path() / "packs")) {
    const std::string name = e.path().filename().string();
    if (name == lower_a || name == upper_a) listing_order.push_back(name);
  }
  std::vector<std::string> ids;
  for (const auto& f : fonts::list_custom_fonts(small.path())) ids.push_back(f.id);
  std::vector<std::string> want = listing_order;
  for (const auto& id : {alpha, beta, greek_alpha, omega}) want.push_back(id);
  EXPECT_EQ(ids, want);
}

// The sort is stable on the lower-cased name alone: the test gives the
// listing order itself, in both directions, so no file system decides it.
TEST(FontStore, EqualLowerCasedNamesKeepTheListingOrder) {
  // The ids and families are chosen to expose a hidden tie-break: ordering ties by id or by name
  // bytes would put "A" first in both calls, and ordering them by family would put "a" first in
  // both.
  const fonts::CustomFont lower{"custom-" + std::string(64, 'f'), "a", "F"};
  const fonts::CustomFont upper{"custom-" + std::string(64, '0'), "A", "Z"};
  const fonts::CustomFont beta{"custom-" + std::string(64, '1'), "Beta", "B"};
  auto names = [](std::vector<fonts::CustomFont> listed) {
    fonts::sort_custom_fonts(listed);
    std::vector<std::string> out;
    for (const auto& f : listed) out.push_back(f.name);
    return out;
  };
  EXPECT_EQ(names({beta, lower, upper}), (std::vector<std::string>{"a", "A", "Beta"}));
  EXPECT_EQ(names({upper, beta, lower}), (std::vector<std::string>{"A", "a", "Beta"}));
}

// Lower-casing can change the length, as with İ, which grows from two bytes to three. It can also
// depend on position: the same capital sigma becomes one letter at the start of the word and
// another at its end.
TEST(FontStore, FullUnicodeLowerCasing) {
  EXPECT_EQ(fonts::unicode_lower("ABC xyz"), "abc xyz");
  EXPECT_EQ(fonts::unicode_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(fonts::unicode_lower("\xc4\xb0"), "i\xcc\x87");                   // İ: two code points
  EXPECT_EQ(fonts::unicode_lower("\xce\xa3\xce\x91\xce\xa3"),
            "\xcf\x83\xce\xb1\xcf\x82");  // ΣΑΣ: final sigma
  EXPECT_EQ(fonts::unicode_lower(""), "");
}

TEST(FontStore, RootNeedsTheLocalDataFolder) {
  auto none = fonts::font_store_root_in(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Font storage is unavailable.");
  EXPECT_EQ(fonts::font_store_root_in("/x/com.mavrencsgo.launcher").value(),
            path("/x/com.mavrencsgo.launcher/fonts"));
}

}  // namespace
