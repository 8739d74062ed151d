// The map files on a real disk in temporary folders: names and ids, the
// folder and link rules, the extraction of zip, bzip2 and bare downloads with
// every refusal, the 1 GiB limit on sparse files, hashing, the install with
// its backup, the per-map record, the current test and the pruning.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher_process.h"
#include "support/paths.h"
#include "support/steam_folder.h"
#include "support/zip_builder.h"
#include "util/sha256.h"
#include "workshop/workshop.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using testsupport::build_zip;
using testsupport::read_whole_file;
using testsupport::write_file;
using testsupport::ZipEntry;
using testsupport::ZipMethod;

namespace {

// A sparse file of `size` bytes beginning with `head`.
void sparse(const fs::path& p, const std::string& head, uint64_t size) {
  write_file(p, head);
  fs::resize_file(p, size);
}

std::string vbsp(int version = 21, size_t body = 100) {
  std::string s = "VBSP";
  s += static_cast<char>(version);
  s += std::string(3, '\0');
  s += std::string(body, 'm');
  return s;
}

// A map whose body hardly compresses (a fixed pseudo-random sequence).
std::string noisy_map(size_t body) {
  std::string s = vbsp(21, 0);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < body; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x));
  }
  return s;
}

class Files : public ::testing::Test {
 protected:
  fs::path game() const { return dir_.path() / "game"; }
  fs::path download() const { return dir_.path() / ".mavren-download"; }
  fs::path extracted() const { return dir_.path() / ".mavren-extracted"; }
  // The extraction's answer: the map name, "(none)", or the sentence.
  std::string extract(const std::string& bytes) {
    write_file(download(), bytes);
    auto r = workshop::extract_map_download(download(), extracted());
    if (!r) return r.error().message;
    return r->value_or("(none)");
  }
  testsupport::TempDir dir_;
};

TEST(WorkshopNames, IdsAndMapNames) {
  for (const char* id : {"1", "12345678901", "314"}) EXPECT_TRUE(workshop::is_workshop_id(id)) << id;
  for (const char* id : {"", "0", "0123", "123456789012", "12a", " 1", "+1"})
    EXPECT_FALSE(workshop::is_workshop_id(id)) << id;
  struct Case {
    const char* text;
    const char* name;  // nullptr: none
  } cases[] = {
      {"maps/De_Dust2.BSP", "de_dust2"},
      {"a\\b\\Cs_Office.bsp", "cs_office"},
      {"plain", "plain"},
      {".bsp", nullptr},
      {"de.dust.bsp", nullptr},
      {"de dust.bsp", nullptr},
      {"x.bsp.bsp", nullptr},
      {"folder/", nullptr},
      {"é.bsp", nullptr},
  };
  for (const auto& c : cases) {
    auto got = workshop::map_name_from_path(c.text);
    if (c.name)
      EXPECT_EQ(got, std::optional<std::string>(c.name)) << c.text;
    else
      EXPECT_FALSE(got) << c.text;
  }
  EXPECT_TRUE(workshop::map_name_from_path(std::string(64, 'a') + ".bsp"));
  EXPECT_FALSE(workshop::map_name_from_path(std::string(65, 'a') + ".bsp"));
}

TEST_F(Files, FolderRulesAndLinks) {
  fs::create_directories(game());
  // A game folder reached through a link is fine; a missing workshop folder too.
  fs::create_directory_symlink(game(), dir_.path() / "via-link");
  auto root = workshop::workshop_root(dir_.path() / "via-link");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(*root, fs::canonical(game()) / "csgo" / "maps" / "workshop");
  EXPECT_EQ(workshop::map_folder(game(), "0123").error().message, "The workshop ID is invalid");
  EXPECT_EQ(workshop::workshop_root(dir_.path() / "absent").error().message,
            "The game folder could not be found");

  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(game() / "csgo");
  fs::create_directory_symlink(dir_.path() / "elsewhere", game() / "csgo" / "maps");
  EXPECT_EQ(workshop::map_folder(game(), "5").error().message,
            "The workshop folder cannot be a linked folder");
  fs::remove(game() / "csgo" / "maps");
  fs::create_directories(game() / "csgo" / "maps" / "workshop");
  fs::create_directory_symlink(dir_.path() / "elsewhere", game() / "csgo" / "maps" / "workshop" / "5");
  EXPECT_EQ(workshop::map_folder(game(), "5").error().message, "The map folder cannot be a linked folder");

  const fs::path folder = game() / "csgo" / "maps" / "workshop" / "6";
  fs::create_directories(folder);
  EXPECT_TRUE(workshop::check_work_files(folder));
  fs::create_symlink(dir_.path() / "nowhere", folder / ".mavren-extracted");  // dangling counts
  EXPECT_EQ(workshop::check_work_files(folder).error().message, "Workshop files cannot be links");
}

TEST_F(Files, ZipTable) {
  const std::string map = vbsp();
  const std::string readme(300, 'r');
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* answer;
  } cases[] = {
      {"map in a subfolder, backslashes, upper case",
       {{"Maps\\Sub\\De_Test.BSP", map, ZipMethod::deflate}, {"readme.txt", readme}},
       "de_test"},
      {"stored", {{"x.bsp", map}}, "x"},
      {"bzip2 entry", {{"b.bsp", map, ZipMethod::bzip2}}, "b"},
      {"map entry with an unusable name", {{"my map.bsp", map}}, "(none)"},
      {"dot-dot directory", {{"a/../", ""}, {"x.bsp", map}}, "The map archive has unsafe paths"},
      {"dot-dot with more is fine", {{"a/..b/x.bsp", map}}, "x"},
      {"colon", {{"c:x.bsp", map}}, "The map archive has unsafe paths"},
      {"leading slash", {{"/x.bsp", map}}, "The map archive has unsafe paths"},
      {"backslash dot-dot", {{"a\\..\\x.bsp", map}}, "The map archive has unsafe paths"},
      {"symbolic link entry",
       {{"link", "target", ZipMethod::store, 0120777}, {"x.bsp", map}},
       "The map archive has unsafe paths"},
      {"two maps", {{"a.bsp", map}, {"b.BSP", map}}, "The archive contains multiple maps"},
      {"no map", {{"readme.txt", readme}}, "The archive contains no CS:GO map"},
      {"crc mismatch",
       {{"x.bsp", map, ZipMethod::deflate, std::nullopt, 0x12345678}},
       "The map archive is damaged"},
      {"VBSP version 20", {{"x.bsp", vbsp(20)}}, "That file is not a CS:GO map"},
      // The declared size binds the decoder, as it binds the size rules.
      {"deflate entry longer than it declares",
       {{"x.bsp", vbsp(21, 50000), ZipMethod::deflate, std::nullopt, std::nullopt, 1000}},
       "The map archive is damaged"},
      {"bzip2 entry longer than it declares",
       {{"x.bsp", noisy_map(50000), ZipMethod::bzip2, std::nullopt, std::nullopt, 50007}},
       "The map archive is damaged"},
      {"map entry under 8 bytes", {{"x.bsp", "VBSP"}}, "That file is not a CS:GO map"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(build_zip(c.entries)), c.answer) << c.name;
  EXPECT_EQ(read_whole_file(extracted()).substr(0, 4), "VBSP");

  // Sizes from the central directory decide before anything is decompressed.
  EXPECT_EQ(extract(build_zip({{"x.bsp", map, ZipMethod::store, std::nullopt, std::nullopt, 0x40000001}})),
            "The map archive exceeds the size limit");
  EXPECT_EQ(extract(build_zip(
                {{"a.bsp", map, ZipMethod::store, std::nullopt, std::nullopt, 0x40000001}, {"b.bsp", map}})),
            "The archive contains multiple maps");
  EXPECT_EQ(extract(build_zip({{"r.txt", "x", ZipMethod::store, std::nullopt, std::nullopt, 0x40000001}})),
            "The map archive exceeds the size limit");
  EXPECT_EQ(extract("PK\x03\x04 not really a zip"), "The map archive is damaged");
}

// The expansion limit: exactly 200 times the compressed sum passes, one byte more fails.
TEST_F(Files, ZipExpansionBoundary) {
  // A deflated map of size U packed to C, and a stored filler of n bytes:
  // 200 (C + n) = U + n when n = (U - 200 C) / 199; zeros appended to the map
  // move U until that divides.
  std::string map;
  uint64_t packed = 0;
  for (size_t pad = 0;; ++pad) {
    ASSERT_LT(pad, 5000u);
    map = vbsp(21, 400000) + std::string(pad, '\0');
    packed = testsupport::zip_compress(ZipMethod::deflate, map).size();
    if (map.size() > 200 * packed && (map.size() - 200 * packed) % 199 == 0) break;
  }
  const uint64_t filler = (map.size() - 200 * packed) / 199;
  const std::string stored(filler, 'f');
  EXPECT_EQ(extract(build_zip({{"x.bsp", map, ZipMethod::deflate}, {"f.txt", stored}})), "x");
  EXPECT_EQ(extract(build_zip({{"x.bsp", map, ZipMethod::deflate},
                               {"f.txt", stored, ZipMethod::store, std::nullopt, std::nullopt,
                                static_cast<uint32_t>(filler + 1)}})),
            "The map archive exceeds the size limit");
}

TEST_F(Files, FirstBytesBzip2AndBareMaps) {
  EXPECT_EQ(extract("PK"), "The map download is damaged");
  EXPECT_EQ(extract(std::string("\x34\x12\xAA\x55", 4) + "vpk"), "This map is CS2 only");
  EXPECT_EQ(extract("GIF89a"), "That file is not a CS:GO map");
  EXPECT_EQ(extract(vbsp()), "(none)");
  EXPECT_EQ(read_whole_file(extracted()), vbsp());
  EXPECT_EQ(extract(vbsp(20)), "That file is not a CS:GO map");

  const std::string bz = testsupport::bzip2_compress(vbsp(21, 50000));
  EXPECT_EQ(extract(bz + "trailing bytes after the stream"), "(none)");
  EXPECT_EQ(read_whole_file(extracted()), vbsp(21, 50000));
  EXPECT_EQ(extract(bz.substr(0, bz.size() - 10)), "The map archive is damaged");
  EXPECT_EQ(extract("BZh9 this is not bzip2 data"), "The map archive is damaged");

  fs::remove(download());
  EXPECT_EQ(workshop::extract_map_download(download(), extracted()).error().message,
            "The map download is missing");
}

TEST_F(Files, OneGibLimitOnSparseFiles) {
  const uint64_t gib = workshop::MAX_MAP_BYTES;
  sparse(download(), vbsp(21, 0), gib + 1);
  EXPECT_EQ(workshop::extract_map_download(download(), extracted()).error().message,
            "The map is larger than 1 GiB");
  EXPECT_FALSE(fs::exists(extracted()));
  auto over = workshop::hash_map_file(download());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Map exceeds the size limit");

  // A decoder that yields one byte more than 1 GiB is stopped before that block is written.
  uint64_t left = gib + 1;
  auto zeros = [&](char* out, size_t n) -> util::Result<size_t> {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, left));
    std::fill_n(out, k, '\0');
    left -= k;
    return k;
  };
  auto copied = workshop::copy_decoded_map(zeros, extracted());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "The map is larger than 1 GiB");
  EXPECT_EQ(fs::file_size(extracted()), gib);
  fs::remove(extracted());
}

// The writer runs behind the decoder: a failure on either side ends the copy,
// and whatever was handed over before a read failure is on disk.
TEST_F(Files, CopyEndsAtAReadOrWriteFailure) {
  const size_t block = workshop::MAP_BLOCK;
  auto blocks_then_fail = [](uint64_t bytes) {
    return [left = bytes](char* out, size_t n) mutable -> util::Result<size_t> {
      if (left == 0) return util::fail(util::ErrorCode::invalid, "Invalid checksum");
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, left));
      std::fill_n(out, k, 'm');
      left -= k;
      return k;
    };
  };
  auto read_failed = workshop::copy_decoded_map(blocks_then_fail(5 * block + 7), extracted());
  ASSERT_FALSE(read_failed);
  EXPECT_EQ(read_failed.error().message, "The map archive is damaged");
  EXPECT_EQ(fs::file_size(extracted()), 5 * block + 7);

  // A file size limit makes the fourth block's write fail (EFBIG) while the decoder keeps going.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  low.rlim_cur = 3 * block + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  auto write_failed = workshop::copy_decoded_map(blocks_then_fail(64 * block), extracted());
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().message, "The map could not be saved");
  EXPECT_EQ(fs::file_size(extracted()), 3 * block + 100);
}

TEST_F(Files, HashInstallAndBackup) {
  const fs::path folder = dir_.path() / "m";
  fs::create_directories(folder);
  const fs::path target = folder / "de_x.bsp";
  const fs::path backup = folder / "de_x.bsp.mavrenbackup";
  EXPECT_EQ(workshop::backup_path(target), backup);

  // A leftover backup without a map is restored, moved aside again and dropped.
  write_file(backup, "old map");
  write_file(folder / ".mavren-extracted", "new map");
  ASSERT_TRUE(workshop::install_map_file(folder / ".mavren-extracted", target));
  EXPECT_EQ(read_whole_file(target), "new map");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(folder / ".mavren-extracted"));

  // With both present the backup goes first; the map is replaced.
  write_file(backup, "stale");
  write_file(folder / ".mavren-extracted", "newer map");
  ASSERT_TRUE(workshop::install_map_file(folder / ".mavren-extracted", target));
  EXPECT_EQ(read_whole_file(target), "newer map");
  EXPECT_FALSE(fs::exists(backup));

  // A source that is gone leaves the old map in place.
  auto failed = workshop::install_map_file(folder / ".mavren-extracted", target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The map could not be installed");
  EXPECT_EQ(read_whole_file(target), "newer map");
  EXPECT_FALSE(fs::exists(backup));

  auto hash = workshop::hash_map_file(target);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->sha256, util::sha256_hex("newer map"));
  EXPECT_EQ(hash->size, 9u);
}

TEST_F(Files, RecordAndCurrentTest) {
  const fs::path folder = dir_.path() / "m";
  fs::create_directories(folder);
  write_file(folder / "de_x.bsp", "map bytes");
  const std::string url = "https://content.steam.example:443/ugc/1";
  workshop::InstalledMap record{1700000000, url, "de_x", 9, util::sha256_hex("map bytes")};
  ASSERT_TRUE(workshop::write_map_metadata(folder, record));
  EXPECT_EQ(
      read_whole_file(folder / ".mavren-map.json"),
      R"({"updated":1700000000,"source":"https://content.steam.example:443/ugc/1","map":"de_x","size":9,"sha256":")" +
          record.sha256 + "\"}");
  EXPECT_FALSE(fs::exists(folder / ".mavren-map.tmp"));
  EXPECT_EQ(
      workshop::read_metadata(R"({"x":[1],"sha256":"s","size":1,"map":"m","source":"u","updated":2})")->map,
      "m");
  for (const char* bad : {R"({"updated":1,"source":"u","map":"m","size":1})",
                          R"({"updated":1,"updated":1,"source":"u","map":"m","size":1,"sha256":"s"})",
                          R"({"updated":-1,"source":"u","map":"m","size":1,"sha256":"s"})",
                          R"({"updated":1,"source":"u","map":"m","size":1,"sha256":"s"} x)"})
    EXPECT_FALSE(workshop::read_metadata(bad)) << bad;

  workshop::SteamItem item;
  item.time_updated = 1700000000;
  EXPECT_TRUE(workshop::is_installed_current(folder, item, url));
  EXPECT_FALSE(workshop::is_installed_current(folder, item, "https://Content.steam.example:443/ugc/1"));
  item.time_updated = 1;
  EXPECT_FALSE(workshop::is_installed_current(folder, item, url));
  item.time_updated = 1700000000;
  write_file(folder / "de_x.bsp", "map bytez");
  EXPECT_FALSE(workshop::is_installed_current(folder, item, url));
  write_file(folder / "de_x.bsp", "map bytes");
  record.sha256 = util::sha256_hex("map bytes");
  for (char& c : record.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(workshop::write_map_metadata(folder, record));
  EXPECT_FALSE(workshop::is_installed_current(folder, item, url));
  // Any record the launcher writes is read, a long Steam address included:
  // the address is bounded by the Steam answer it came in.
  record.sha256 = util::sha256_hex("map bytes");
  for (size_t length : {4'200u, 65'000u}) {
    record.source = url + "?" + std::string(length, 'p');
    ASSERT_TRUE(workshop::write_map_metadata(folder, record));
    EXPECT_TRUE(workshop::is_installed_current(folder, item, record.source)) << length;
  }
  record.source = url + "?" + std::string(workshop::MAX_STEAM_DETAILS_BYTES, 'p');
  // A record no Steam answer could have given is not read at all.
  record.source += std::string(1024, 'p');
  ASSERT_TRUE(workshop::write_map_metadata(folder, record));
  EXPECT_FALSE(workshop::is_installed_current(folder, item, record.source));
}

// The record is replaced in one step: a reader beside a writer that replaces
// it again and again never finds the folder without one (a kill there would
// leave the map unmanaged, downloaded again and never pruned).
TEST_F(Files, TheRecordIsNeverMissingWhileItIsReplaced) {
  const fs::path folder = dir_.path() / "m";
  fs::create_directories(folder);
  workshop::InstalledMap record{1, "https://h.example/u", "de_x", 3, "h"};
  ASSERT_TRUE(workshop::write_map_metadata(folder, record));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 0; i < 2000; ++i) {
      record.updated = i + 2;
      if (!workshop::write_map_metadata(folder, record)) break;
    }
    done = true;
  });
  size_t looks = 0, missing = 0;
  while (!done) {
    ++looks;
    if (!fs::exists(folder / ".mavren-map.json")) ++missing;
  }
  writer.join();
  EXPECT_EQ(missing, 0u) << "of " << looks << " looks";
  EXPECT_EQ(workshop::read_metadata(read_whole_file(folder / ".mavren-map.json"))->updated, 2001u);
}

TEST_F(Files, PruneManagedFoldersOnly) {
  const fs::path root = game() / "csgo" / "maps" / "workshop";
  auto managed = [&](const std::string& id, const std::string& map) {
    const fs::path f = root / id;
    write_file(f / (map + ".bsp"), "map");
    workshop::InstalledMap r{1, "u", map, 3, "h"};
    ASSERT_TRUE(workshop::write_map_metadata(f, r));
  };
  managed("11", "de_a");  // listed: stays
  managed("12", "de_b");  // unlisted: removed
  managed("13", "de_c");  // unlisted with an extra file: its own files go
  write_file(root / "13" / "notes.txt", "mine");
  write_file(root / "14" / ".mavren-map.json",
             R"({"updated":1,"source":"u","map":"De_D","size":1,"sha256":"h"})");
  write_file(root / "15" / ".mavren-map.json", R"({"updated":1,"source":")" +
                                                   std::string(workshop::MAX_METADATA_BYTES - 59, 'u') +
                                                   R"(","map":"de_e","size":1,"sha256":"h"})");
  ASSERT_EQ(fs::file_size(root / "15" / ".mavren-map.json"), workshop::MAX_METADATA_BYTES + 1);
  // A record with a long Steam address is the launcher's own: it is pruned.
  write_file(root / "17" / "de_g.bsp", "map");
  ASSERT_TRUE(workshop::write_map_metadata(
      root / "17", {1, "https://h.example/?" + std::string(4'200, 'q'), "de_g", 3, "h"}));
  write_file(root / "015" / "x.bsp", "not an id");
  managed("16", "de_f");
  fs::create_symlink(dir_.path() / "gone", root / "16" / ".mavren-preview.jpg");
  write_file(dir_.path() / "keep.txt", "target");
  fs::create_symlink(dir_.path() / "keep.txt", root / "16" / ".mavren-download");

  ASSERT_TRUE(workshop::prune_unlisted_maps(game(), {"11"}, nullptr));
  EXPECT_TRUE(fs::exists(root / "11" / "de_a.bsp"));
  EXPECT_FALSE(fs::exists(root / "12"));
  EXPECT_TRUE(fs::exists(root / "13" / "notes.txt"));
  EXPECT_FALSE(fs::exists(root / "13" / "de_c.bsp"));
  EXPECT_FALSE(fs::exists(root / "13" / ".mavren-map.json"));
  EXPECT_TRUE(fs::exists(root / "14" / ".mavren-map.json"));
  EXPECT_TRUE(fs::exists(root / "15" / ".mavren-map.json"));
  EXPECT_FALSE(fs::exists(root / "17"));
  EXPECT_TRUE(fs::exists(root / "015" / "x.bsp"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "16")));
  EXPECT_EQ(read_whole_file(dir_.path() / "keep.txt"), "target");  // a link goes as a link

  auto table = workshop::progress_snapshot();
  auto phase = [&](const std::string& id) -> std::string {
    for (const auto& p : table)
      if (p.id == id) return p.phase;
    return "(none)";
  };
  EXPECT_EQ(phase("12"), "removed");
  EXPECT_EQ(phase("13"), "removed");
  EXPECT_EQ(phase("14"), "(none)");
  EXPECT_EQ(phase("15"), "(none)");

  // No workshop folder: nothing to do.
  fs::create_directories(dir_.path() / "empty-game");
  EXPECT_TRUE(workshop::prune_unlisted_maps(dir_.path() / "empty-game", {}, nullptr));
}

}  // namespace
