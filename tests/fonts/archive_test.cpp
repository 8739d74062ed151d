// The classic pack's archive rules, over archives made with libzip's writer.
#include <gtest/gtest.h>

#include "fonts/fonts.h"
#include "support/libzip_writer.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testsupport::write_zip;
using testsupport::ZipEntrySpec;
using Method = ZipEntrySpec::Method;

namespace {

const ZipEntrySpec kMapping{"fontmapping.cfg", "mapping"};
const ZipEntrySpec kLibrary{"fontlib.swf", "library"};

std::string extract_answer(const std::string& zip) {
  auto r = fonts::extract_classic_font_archive(zip);
  if (!r) return r.error().message;
  std::string names;
  for (const auto& [name, bytes] : *r) names += (names.empty() ? "" : ",") + name + "=" + bytes;
  return names;
}

TEST(ClassicArchive, NameRules) {
  struct Case {
    const char* what;
    std::vector<ZipEntrySpec> entries;
    std::string want;
  } cases[] = {
      {"the two files", {kMapping, kLibrary}, "fontmapping.cfg=mapping,fontlib.swf=library"},
      {"judged by the last component",
       {{"fonts/fontmapping.cfg", "m"}, {"a\\b\\fontlib_ko.swf", "k"}, {"fontlib-2.swf", "2"}},
       "fontmapping.cfg=m,fontlib_ko.swf=k,fontlib-2.swf=2"},
      {"root and dot prefixes",
       {{"/fontmapping.cfg", "m"}, {"./fontlib.swf", "l"}},
       "fontmapping.cfg=m,fontlib.swf=l"},
      {"case, spaces and a 101-byte name are skipped",
       {kMapping,
        kLibrary,
        {"FontMapping.cfg", "x"},
        {"fontlib 2.swf", "x"},
        {"fontlib" + std::string(90, 'a') + ".swf", "x"},
        {"fontlib" + std::string(89, 'a') + ".swf", "100"},
        {"readme.txt", "x"},
        {"dir/", ""}},
       "fontmapping.cfg=mapping,fontlib.swf=library,fontlib" + std::string(89, 'a') + ".swf=100"},
      {"climbing out",
       {kMapping, kLibrary, {"../fontmapping.cfg", "x"}},
       "The font archive contains an unsafe path."},
      {"climbing out of a folder",
       {{"a/../../x", "x"}, kMapping, kLibrary},
       "The font archive contains an unsafe path."},
      {"a folder left again stays inside",
       {{"a/../fontmapping.cfg", "m"}, kLibrary},
       "fontmapping.cfg=m,fontlib.swf=library"},
      {"duplicates in two folders",
       {{"a/fontmapping.cfg", "1"}, {"b/fontmapping.cfg", "2"}, kLibrary},
       "The font archive contains duplicate files."},
      {"libraries only", {kLibrary}, "This archive does not contain a CS:GO font mapping and font library."},
      {"mapping only", {kMapping}, "This archive does not contain a CS:GO font mapping and font library."},
      {"deflate and bzip2",
       {{"fontmapping.cfg", std::string(5000, 'm'), Method::deflate}, {"fontlib.swf", "bz", Method::bzip2}},
       "fontmapping.cfg=" + std::string(5000, 'm') + ",fontlib.swf=bz"},
      {"an encrypted entry, even one that would be skipped",
       {kMapping, kLibrary, {"secret.txt", "x", Method::store, true}},
       "unsupported Zip archive: Password required to decrypt file"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_answer(write_zip(c.entries)), c.want) << c.what;
}

TEST(ClassicArchive, EntryCountCountsFolders) {
  std::vector<ZipEntrySpec> entries{kMapping, kLibrary, {"dir/", ""}};
  for (int i = 0; i < 97; ++i) entries.push_back({"other" + std::to_string(i), "x"});
  EXPECT_EQ(extract_answer(write_zip(entries)), "fontmapping.cfg=mapping,fontlib.swf=library");
  entries.push_back({"one-more", "x"});
  EXPECT_EQ(extract_answer(write_zip(entries)), "The font archive has too many files.");
}

TEST(ClassicArchive, DamageAndNonArchives) {
  EXPECT_EQ(extract_answer(""), "The publisher returned an invalid font archive.");
  EXPECT_EQ(extract_answer("<html>not found</html>"), "The publisher returned an invalid font archive.");
  std::string zip = write_zip({kMapping, kLibrary});
  EXPECT_EQ(extract_answer(zip.substr(0, zip.size() - 5)), "The publisher returned an invalid font archive.");
  testsupport::replace_in_zip(zip, "library", "LIBRARY");
  EXPECT_EQ(extract_answer(zip), "Invalid checksum");
}

TEST(ClassicArchive, SizeLimits) {
  // A declared size over the limit is refused before the content is read
  // (reading this entry would fail: its data is 7 bytes).
  std::string zip = write_zip({kMapping, kLibrary});
  testsupport::set_declared_size(zip, "fontlib.swf", 33554433);
  EXPECT_EQ(extract_answer(zip), "The extracted font pack is too large.");
  // A skipped entry's size is never looked at.
  zip = write_zip({kMapping, kLibrary, {"huge.bin", "x"}});
  testsupport::set_declared_size(zip, "huge.bin", 0x7fffffffu);
  EXPECT_EQ(extract_answer(zip), "fontmapping.cfg=mapping,fontlib.swf=library");

  const std::string a(20000000, 'a');
  const std::string b(13554432 - 7, 'b');  // with the mapping's 7 bytes: 33,554,432 in all
  auto ok = fonts::extract_classic_font_archive(
      write_zip({kMapping, {"fontlib.swf", a, Method::deflate}, {"fontlib_2.swf", b, Method::deflate}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ((*ok)[1].second.size(), a.size());
  EXPECT_EQ((*ok)[2].second.size(), b.size());
  EXPECT_EQ(
      extract_answer(write_zip(
          {kMapping, {"fontlib.swf", a, Method::deflate}, {"fontlib_2.swf", b + "b", Method::deflate}})),
      "The extracted font pack is too large.");
}

TEST(ClassicArchive, SignatureAndDigestHelpers) {
  EXPECT_TRUE(fonts::is_sfnt_font(std::string("\x00\x01\x00\x00", 4)));
  EXPECT_TRUE(fonts::is_sfnt_font("OTTOxyz"));
  EXPECT_FALSE(fonts::is_sfnt_font("OTT"));
  EXPECT_FALSE(fonts::is_sfnt_font("wOFF...."));
  EXPECT_FALSE(fonts::is_sfnt_font("ttcf...."));
  EXPECT_EQ(fonts::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
