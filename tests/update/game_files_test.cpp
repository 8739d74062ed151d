// The list reader, the path rule, the local hashing, the plan and the swap,
// over real files in a temporary folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "support/launcher_process.h"
#include "support/paths.h"
#include "support/steam_folder.h"
#include "update/game_file_io.h"
#include "update/game_files.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using update::FileEntry;

using testsupport::read_whole_file;
using testsupport::write_file;

// Keys the reader does not know ("x", "other") are skipped, an absent size reads as 0 and an
// absent version as "", and "{}" is a valid list with no files. The path comes through as written,
// its backslash not turned into a slash.
TEST(GameFileList, IsReadLeniently) {
  auto m = update::parse_manifest(
      R"({"files":[{"path":"a\\b.txt","sha256":"ab","size":7,"x":null},{"path":"c","sha256":"cd"}],"other":[1]})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0], (FileEntry{"a\\b.txt", "ab", 7}));
  EXPECT_EQ(m->files[1], (FileEntry{"c", "cd", 0}));
  auto empty = update::parse_manifest(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());
  // 18446744073709551615 is 2^64 - 1, the largest value the size can hold. The same number plus
  // one is among the refused lists below, so an oversized value is an error and does not wrap to
  // 0.
  auto big = update::parse_manifest(
      R"({"version":"9","files":[{"path":"a","sha256":"b","size":18446744073709551615}]})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->files[0].size, std::numeric_limits<uint64_t>::max());
}

// Leniency ends at the fields that are read: a wrong type, a repeated key or an entry without path
// or sha256 refuses the whole list, not just that entry. An absent version is fine, but a null one
// is not.
TEST(GameFileList, UnreadableLists) {
  for (const char* text : {
           "",
           "[1",
           "{} {}",
           "\xEF\xBB\xBF{}",
           R"({"version":"a","version":"b"})",
           R"({"version":null})",
           R"({"version":2})",
           R"({"files":{}})",
           R"({"files":[{"sha256":"b"}]})",
           R"({"files":[{"path":"a"}]})",
           R"({"files":[{"path":1,"sha256":"b"}]})",
           R"({"files":[{"path":"a","sha256":["b"]}]})",
           R"({"files":[{"path":"a","sha256":"b","size":-1}]})",
           R"({"files":[{"path":"a","sha256":"b","size":1.5}]})",
           R"({"files":[{"path":"a","sha256":"b","size":"1"}]})",
           R"({"files":[{"path":"a","sha256":"b","size":18446744073709551616}]})",
           R"({"files":[{"path":"a","path":"b","sha256":"b"}]})",
           "\"text\"",
       }) {
    EXPECT_FALSE(update::parse_manifest(text)) << text;
  }
  // Deep nesting is refused, not followed.
  EXPECT_FALSE(update::parse_manifest(std::string(100000, '[')));
}

TEST(GameFilePath, Rule) {
  // Only a whole ".." component is refused, so "..." and "a..b/c" pass. "1:x" passes where "C:x"
  // below fails, because a drive prefix is a letter and a colon. 256 characters is the longest
  // accepted length.
  for (const std::string& ok :
       std::vector<std::string>{"a", "csgo/bin/x.dll", "csgo\\bin\\x.dll", "a//b", "a/./b", "a/", "a\\\\b\\",
                                "...", "a..b/c", "1:x", std::string(256, 'a')})
    EXPECT_TRUE(update::acceptable_game_file_path(ok)) << ok;
  // A "." is refused at the start of a path though "a/./b" is accepted. The explicit length 3
  // keeps the NUL inside the last string; without it the string would end at "a", which is a good
  // path.
  for (const std::string& bad : std::vector<std::string>{
           "", "../x", "a/../b", "a/..", "..", "/x", "\\x", "C:x", "c:\\x", "C:/x", ".\\x", "./x", ".",
           "\\\\host\\share\\x", "//host/x", std::string(257, 'a'), std::string("a\0b", 3)})
    EXPECT_FALSE(update::acceptable_game_file_path(bad)) << bad;
}

// Both separators split the path, and empty and "." components are dropped, so several spellings
// in a list lead to the same file on disk.
TEST(GameFilePath, DestinationAndTemporaries) {
  const fs::path g = "/games/csgo";
  EXPECT_EQ(update::game_file_destination(g, "a//b"), g / "a" / "b");
  EXPECT_EQ(update::game_file_destination(g, "a/./b"), g / "a" / "b");
  EXPECT_EQ(update::game_file_destination(g, "a\\b\\"), g / "a" / "b");
  // Only the last extension is replaced, so a.tar.gz keeps its ".tar". A name without an
  // extension, or one whose only dot is the leading one, gets the suffix appended.
  EXPECT_EQ(update::swap_path("/g/x.dll", "mavrennew"), fs::path("/g/x.mavrennew"));
  EXPECT_EQ(update::swap_path("/g/a.tar.gz", "mavrenold"), fs::path("/g/a.tar.mavrenold"));
  EXPECT_EQ(update::swap_path("/g/noext", "mavrennew"), fs::path("/g/noext.mavrennew"));
  EXPECT_EQ(update::swap_path("/g/.hidden", "mavrennew"), fs::path("/g/.hidden.mavrennew"));
}

TEST(GameFileHash, Sha256File) {
  testsupport::TempDir dir;
  // The sizes sit on the edges of the chunked read: nothing, a single byte, exactly one chunk, one
  // byte into a second, and several full chunks with no remainder.
  for (size_t size :
       {size_t(0), size_t(1), update::HASH_CHUNK, update::HASH_CHUNK + 1, 3 * update::HASH_CHUNK}) {
    std::string bytes(size, '\0');
    // i * 131 alone would repeat every 256 bytes. Adding i / 7 stretches that to 896 (896 * 131
    // leaves 128 modulo 256, and 896 / 7 adds another 128), so chunks whose size is no multiple of
    // 896 differ, and swapping or repeating one changes the hash.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    write_file(dir.path() / "f", bytes);
    EXPECT_EQ(update::sha256_file(dir.path() / "f"), util::sha256_hex(bytes)) << size;
  }
  EXPECT_FALSE(update::sha256_file(dir.path() / "missing"));
  EXPECT_FALSE(update::sha256_file(dir.path()));
  // A plain open of a FIFO for reading blocks until a writer appears, and none does here, so
  // hashing it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(update::sha256_file(dir.path() / "fifo"));  // never waited on
}

TEST(GameFilePlan, KeepsListOrderAndSkipsWhatIsCurrentOrOutside) {
  testsupport::TempDir dir;
  const fs::path g = dir.path();
  write_file(g / "same.txt", "same");
  write_file(g / "stale.txt", "stale");
  write_file(g / "outside.txt", "x");
  update::Manifest m;
  m.version = "v3";
  // The list mixes current, stale, missing and refused entries. "SAME.TXT" counts as missing
  // because names are case-sensitive here, and the "UPPER" entry has the right length but a hash
  // that cannot match.
  m.files = {
      {"stale.txt", util::sha256_hex("fresh"), std::numeric_limits<uint64_t>::max() / 2 + 1},
      {"same.txt", util::sha256_hex("same"), 4},
      {"../outside.txt", util::sha256_hex("y"), 1},
      {"sub/missing.txt", util::sha256_hex("m"), std::numeric_limits<uint64_t>::max() / 2 + 1},
      {"SAME.TXT", util::sha256_hex("same"), 0},
      {"same.txt", "UPPER" + util::sha256_hex("same").substr(5), 2},
      {"stale.txt", util::sha256_hex("fresher"), 5},
  };
  // More entries than hashing threads, so the order is not a thread's order.
  for (int i = 0; i < 20; ++i) m.files.push_back({"many/" + std::to_string(i), util::sha256_hex("m"), 1});
  auto plan = update::plan_game_file_update(g, m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->version, "v3");
  std::vector<std::string> paths;
  for (const auto& f : plan->files) paths.push_back(f.path);
  // stale.txt stands twice because repeated paths are not merged; each entry is judged on its own.
  std::vector<std::string> expected{"stale.txt", "sub/missing.txt", "SAME.TXT", "same.txt", "stale.txt"};
  for (int i = 0; i < 20; ++i) expected.push_back("many/" + std::to_string(i));
  EXPECT_EQ(paths, expected);
  // The two large sizes are 2^63 each, so their sum alone is 2^64 and would wrap to 0 in 64 bits.
  EXPECT_EQ(plan->total_bytes, std::numeric_limits<uint64_t>::max());  // saturated

  // With one file current and the other path refused, nothing is left to fetch, and the result is
  // no plan at all instead of a plan with no files.
  update::Manifest current{"v", {{"same.txt", util::sha256_hex("same"), 4}, {"/etc/passwd", "x", 1}}};
  EXPECT_FALSE(update::plan_game_file_update(g, current));
  EXPECT_FALSE(update::plan_game_file_update(g, update::Manifest{}));
}

TEST(GameFileSwap, NewTargetsAndReplacedTargets) {
  testsupport::TempDir dir;
  const fs::path t = dir.path() / "x.dll", n = dir.path() / "x.mavrennew", o = dir.path() / "x.mavrenold";
  write_file(n, "new");
  ASSERT_TRUE(update::swap_in_game_file(t, n, o, "x.dll"));
  EXPECT_EQ(read_whole_file(t), "new");
  EXPECT_FALSE(fs::exists(n));
  EXPECT_FALSE(fs::exists(o));

  // A leftover under the old name must neither block the swap nor survive it.
  write_file(o, "left by an earlier failure");
  write_file(n, "newer");
  ASSERT_TRUE(update::swap_in_game_file(t, n, o, "x.dll"));
  EXPECT_EQ(read_whole_file(t), "newer");
  EXPECT_FALSE(fs::exists(n));
  EXPECT_FALSE(fs::exists(o));

  // A new file that is not there cannot be moved in: the old content stays.
  auto failed = update::swap_in_game_file(t, n, o, "x.dll");
  // The swap before already moved n into place, so there is nothing to rename onto the target.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not replace x.dll.");
  EXPECT_EQ(read_whole_file(t), "newer");
  EXPECT_FALSE(fs::exists(o));

  // With no target present there is nothing to replace, hence "write" in the message.
  auto missing = update::swap_in_game_file(dir.path() / "y.dll", n, dir.path() / "y.mavrenold", "y.dll");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Could not write y.dll.");
}

// The listed hash is that of the stranded content, so the plan must move the file back before it
// hashes. Otherwise bin/x.dll would count as missing and be planned. The move happens even though
// no plan is returned.
TEST(GameFileSwap, AFileStrandedBetweenTheRenamesIsRecoveredByThePlan) {
  testsupport::TempDir dir;
  write_file(dir.path() / "bin/x.mavrenold", "old");
  update::Manifest m{"v", {{"bin/x.dll", util::sha256_hex("old"), 3}}};
  EXPECT_FALSE(update::plan_game_file_update(dir.path(), m));
  EXPECT_EQ(read_whole_file(dir.path() / "bin/x.dll"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "bin/x.mavrenold"));
}

}  // namespace
