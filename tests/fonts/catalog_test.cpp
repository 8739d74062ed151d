// The font catalog: the embedded text against its source and the checker,
// the checker's rules on broken catalogs, the parse and the lookups.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fonts/catalog_source.h"
#include "fonts/fonts.h"
#include "support/font_store.h"
#include "support/paths.h"
#include "support/steam_folder.h"

using namespace testsupport;

namespace {

std::string read_source_file(const std::string& rel) {
  std::ifstream in(source_dir() / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

bool has_fault(const fonts::CatalogReport& r, const std::string& part) {
  for (const auto& f : r.faults)
    if (f.find(part) != std::string::npos) return true;
  return false;
}

TEST(FontCatalog, EmbeddedTextIsTheGeneratorsOutputForTheSource) {
  auto source = fonts::read_catalog_source(read_source_file("data/fonts/catalog-source.json"));
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(fonts::generate_font_catalog(*source), read_source_file("data/fonts/catalog.json"))
      << "regenerate with: font-catalog generate data/fonts/catalog-source.json data/fonts/catalog.json";
  EXPECT_EQ(fonts::embedded_font_catalog(), read_source_file("data/fonts/catalog.json"));
}

TEST(FontCatalog, CheckerNamesTheDataTheEmbeddedCatalogLacks) {
  const auto report = fonts::check_font_catalog(fonts::embedded_font_catalog());
  EXPECT_EQ(report.faults, std::vector<std::string>{});
  const std::vector<std::string> missing = {"raw-file host",
                                            "repository revision",
                                            "repository web host",
                                            "classic font site",
                                            "image host of the example albums",
                                            "image host of the thumbnails",
                                            "the SHA-256 of 25 of the 25 Panorama font files",
                                            "197 of the 199 classic packs (the catalog has 2)"};
  EXPECT_EQ(report.missing, missing);
  auto packs = fonts::parse_font_catalog(fonts::embedded_font_catalog());
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 27u);
  EXPECT_EQ((*packs)[0].id, "bebasneue");
  EXPECT_EQ((*packs)[24].id, "aldrich");
  // A placeholder digest is never one a download or an apply can match.
  EXPECT_EQ((*packs)[0].sha256, "MISSING-SHA256");
}

// The two classic packs the site names by id are in the embedded catalog,
// with their archive paths; only their host is a placeholder.
TEST(FontCatalog, TheEmbeddedCatalogHasTheTwoNamedClassicPacks) {
  const std::pair<const char*, const char*> named[] = {
      {"classic-c2021c7a8b2b", "/downloads/04b_19.zip"},
      {"classic-3ca591a9de6e", "/downloads/Road%20Rage.zip"},
  };
  for (const auto& [id, archive] : named) {
    auto pack = fonts::find_catalog_pack(fonts::embedded_font_catalog(), id);
    ASSERT_TRUE(pack) << id << ": " << pack.error().message;
    EXPECT_EQ(pack->format, "classic");
    EXPECT_EQ(pack->family, "");
    EXPECT_EQ(pack->sha256, "");
    EXPECT_EQ(pack->url, "https://" + std::string(fonts::kMissingClassicSite) + archive);
  }
}

TEST(FontCatalog, TestCatalogPassesWithOnlyTheClassicPacksShort) {
  const auto report = fonts::check_font_catalog(test_catalog());
  EXPECT_EQ(report.faults, std::vector<std::string>{});
  EXPECT_EQ(report.missing, std::vector<std::string>{"195 of the 199 classic packs (the catalog has 4)"});
}

TEST(FontCatalog, ClassicIdsAndAddressesFollowTheirRules) {
  EXPECT_EQ(fonts::classic_pack_id("04b_19"), "classic-c2021c7a8b2b");
  EXPECT_EQ(fonts::classic_pack_id("Road Rage"), "classic-3ca591a9de6e");
  EXPECT_EQ(fonts::percent_encode("Road Rage"), "Road%20Rage");
  EXPECT_EQ(fonts::percent_encode("a-b.c_d~e+f/\xc3\xa9"), "a-b.c_d~e%2Bf%2F%C3%A9");
  auto pack = fonts::find_catalog_pack(test_catalog(), "classic-3ca591a9de6e");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->url, "https://127.0.0.1:28493/downloads/Road%20Rage.zip");
}

TEST(FontCatalog, CheckerRefusesBrokenRules) {
  const std::string good = test_catalog();
  const std::string bebas_sha = *test_catalog_source().panorama[0].sha256;
  std::string upper_sha = bebas_sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string lf_only;
  for (char c : good)
    if (c != '\r') lf_only.push_back(c);
  struct Case {
    const char* name;
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"wrong classic id", replace_once(good, "classic-c2021c7a8b2b", "classic-c2021c7a8b2c"),
       "the id is not classic-"},
      {"upper-case digest", replace_once(good, bebas_sha, upper_sha), "sha256 is not 64 lower-case"},
      {"short digest", replace_once(good, bebas_sha, bebas_sha.substr(1)), "sha256 is not 64 lower-case"},
      {"duplicate id", replace_once(good, "\"id\": \"rajdhani\"", "\"id\": \"bebasneue\""),
       "the id bebasneue is given twice"},
      {"bad preview path", replace_once(good, "/fonts/game/vt323.ttf", "/fonts/game/VT323.ttf"),
       "preview is not"},
      {"space not percent-encoded",
       replace_once(good, "/downloads/Road%20Rage.zip", "/downloads/Road Rage.zip"),
       "url is not https://<site>/downloads/"},
      {"plus sign form", replace_once(good, "/downloads/Road%20Rage.zip", "/downloads/Road+Rage.zip"),
       "url is not https://<site>/downloads/"},
      {"other revision",
       replace_once(good, "0123456789abcdef0123456789abcdef01234567/ofl/vt323/VT323",
                    "1123456789abcdef0123456789abcdef01234567/ofl/vt323/VT323"),
       "the repository revision differs"},
      {"licence elsewhere", replace_once(good, "ofl/bungee/OFL.txt", "ofl/bungee/LICENSE.txt"),
       "licenseUrl is not OFL.txt"},
      {"LF line ends", lf_only, "CR LF"},
      {"not ASCII", replace_once(good, "\"name\": \"Road Rage\"", "\"name\": \"Road R\xc3\xa4ge\""),
       "not ASCII"},
      {"key order",
       replace_once(good, "\"license\": \"OFL-1.1\",\r\n    \"sourceUrl\"",
                    "\"sourceUrl\": \"x\",\r\n    \"license\""),
       "has the keys"},
      {"family differs", replace_once(good, "\"family\": \"Bungee\"", "\"family\": \"Bungee Shade\""),
       "family differs"},
      {"unlisted size", replace_once(good, "\"bytes\": 61400", "\"bytes\": 61401"),
       "differs from the listed pack"},
      {"not JSON", good.substr(0, good.size() / 2), "not JSON"},
  };
  for (const auto& c : cases) {
    const auto report = fonts::check_font_catalog(c.text);
    EXPECT_TRUE(has_fault(report, c.fault)) << c.name << ": " << ::testing::PrintToString(report.faults);
  }
}

TEST(FontCatalog, LookupByIdIsExact) {
  const std::string catalog = test_catalog();
  auto bebas = fonts::find_catalog_pack(catalog, "bebasneue");
  ASSERT_TRUE(bebas);
  EXPECT_EQ(bebas->family, "Bebas Neue");
  EXPECT_EQ(bebas->format, "panorama");
  EXPECT_EQ(bebas->sha256.size(), 64u);
  EXPECT_EQ(
      bebas->licenseUrl,
      "https://127.0.0.1:28491/google/fonts/0123456789abcdef0123456789abcdef01234567/ofl/bebasneue/OFL.txt");
  for (const char* id : {"BebasNeue", "bebasneue ", "",
                         "custom-"
                         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"}) {
    auto r = fonts::find_catalog_pack(catalog, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "That font pack is not in the catalog.") << id;
  }
  auto classic = fonts::find_catalog_pack(catalog, "classic-c2021c7a8b2b");
  ASSERT_TRUE(classic);
  EXPECT_EQ(classic->format, "classic");
  EXPECT_EQ(classic->family, "");
  EXPECT_EQ(classic->sha256, "");
  // The two classic packs named like Panorama ones are packs of their own.
  EXPECT_TRUE(fonts::find_catalog_pack(catalog, fonts::classic_pack_id("Bebas Neue")));
}

TEST(FontCatalog, ResolvesImportedFontsFromTheStore) {
  TempDir tmp;
  const auto root = tmp.path() / "fonts";
  const std::string id = store_custom_font(root, test_font_bytes("mine"), "Mine", "Mine Family");
  auto pack = fonts::resolve_font_pack(test_catalog(), root, id);
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(*pack, (fonts::Pack{id, "Mine Family", "panorama", "", id.substr(7), ""}));

  const std::string short_id = id.substr(0, id.size() - 1);
  auto r = fonts::resolve_font_pack(test_catalog(), root, short_id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "That font pack is not in the catalog.");

  std::filesystem::remove(root / "packs" / id / "ready.json");
  r = fonts::resolve_font_pack(test_catalog(), root, id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Import this custom font again.");
}

TEST(FontCatalog, ParseReadsSixKeysAndSkipsTheRest) {
  auto packs = fonts::parse_font_catalog(
      R"([{"id":"a","name":"A","family":"A","format":"panorama","url":"u","sha256":"s","licenseUrl":"l",
           "bytes":12,"preview":[1,{"x":null}],"examplesUrl":false},
          {"licenseUrl":"l2","sha256":"","url":"u2","format":"classic","family":"","id":"b"}])");
  ASSERT_TRUE(packs) << packs.error().message;
  ASSERT_EQ(packs->size(), 2u);
  EXPECT_EQ((*packs)[0], (fonts::Pack{"a", "A", "panorama", "u", "s", "l"}));
  EXPECT_EQ((*packs)[1], (fonts::Pack{"b", "", "classic", "u2", "", "l2"}));
  for (const char* bad :
       {"", "{}", "[1]", R"([{"id":"a"}])",
        R"([{"id":"a","family":"","format":"x","url":"u","sha256":"s","licenseUrl":5}])",
        R"([{"id":"a","id":"b","family":"","format":"x","url":"u","sha256":"s","licenseUrl":"l"}])"}) {
    auto r = fonts::parse_font_catalog(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, fonts::kBrokenCatalog);
  }
}

}  // namespace
