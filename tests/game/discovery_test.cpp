// Steam and game discovery over generated Steam folders: the Steam folder's
// candidates, the KeyValues reader, libraries, manifests, the game folder's
// two passes, the game-coordinator test and the active account.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "game/discovery.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/steam_folder.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using game::path;

namespace {

using Strings = std::vector<std::string>;

// A fresh root with the registry stand-in and the ProgramFiles variables
// pointed at it (or unset).
class Discovery : public ::testing::Test {
 protected:
  // The new registry starts empty and both ProgramFiles variables start unset, so what the machine
  // running the tests has installed cannot supply a candidate.
  Discovery()
      : registry_("MAVREN_REGISTRY_DIR", (tmp_.path() / "registry").string()),
        x86_("ProgramFiles(x86)", std::nullopt),
        pf_("ProgramFiles", std::nullopt) {
    write_registry(registry_dir(), {});
  }
  path root() const { return tmp_.path(); }
  path registry_dir() const { return tmp_.path() / "registry"; }

  // tmp_ has to be declared before registry_, because members are built in this order and
  // registry_ takes its path from tmp_.
  TempDir tmp_;
  ScopedEnv registry_, x86_, pf_;
};

TEST(VdfLine, QuotedStringsOnly) {
  struct Case {
    const char* line;
    Strings want;
  };
  // Quotes pair up from left to right and a backslash does not escape one. The fourth line has
  // five quotes: the first two enclose a\, the next two the blank, and the fifth has no partner
  // and is dropped along with the c. Braces and comment marks outside quotes are skipped, so a
  // string after // still counts.
  const Case cases[] = {
      {R"(		"path"		"D:\\SteamLibrary")", {"path", R"(D:\\SteamLibrary)"}},
      {R"({ } // "a" comment)", {"a"}},
      {R"("" "x")", {"", "x"}},
      {R"("a\"b" "c")", {"a\\", " "}},
      {R"("one" "two" "three")", {"one", "two", "three"}},
      {R"("closed" "open)", {"closed"}},
      {"no quotes at all", {}},
      {"", {}},
      {"\"caf\xc3\xa9\"", {"caf\xc3\xa9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(game::parse_vdf_line(c.line), c.want) << c.line;
}

TEST(VdfLine, FilesSplitAtLineFeedsAndRefuseBadText) {
  TempDir tmp;
  // The carriage return falls outside the quotes and so drops out, the line with one string stays
  // a line of its own, and the last line counts without a line feed.
  write_file(tmp.path() / "crlf.vdf", "\"a\"\t\"1\"\r\n\"b\"\r\n\"last\"");
  auto lines = game::read_vdf_file(tmp.path() / "crlf.vdf");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<Strings>{{"a", "1"}, {"b"}, {"last"}}));

  write_file(tmp.path() / "latin1.vdf", "\"path\"\t\"/caf\xe9\"\n");
  EXPECT_FALSE(game::read_vdf_file(tmp.path() / "latin1.vdf"));
  write_sparse_file(tmp.path() / "huge.vdf", game::MAX_VDF_BYTES + 1, "\"path\" \"/x\"\n");
  EXPECT_FALSE(game::read_vdf_file(tmp.path() / "huge.vdf"));
  write_sparse_file(tmp.path() / "limit.vdf", game::MAX_VDF_BYTES, "\n\"path\" \"/x\"\n");
  EXPECT_TRUE(game::read_vdf_file(tmp.path() / "limit.vdf"));
  EXPECT_FALSE(game::read_vdf_file(tmp.path() / "missing.vdf"));
  // Opening a fifo that has no writer blocks, so the reader has to refuse it without waiting;
  // otherwise the test would hang here.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.vdf").c_str(), 0600), 0);
  EXPECT_FALSE(game::read_vdf_file(tmp.path() / "fifo.vdf"));
}

// Empty and "." components drop out and a backslash separates like a slash, but letter case counts
// and so does the leading root.
TEST(SamePath, ComponentsWithEitherSeparator) {
  EXPECT_TRUE(game::same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(game::same_path("/a//b", "/a\\b"));
  EXPECT_TRUE(game::same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(game::same_path("/a/b", "/a/B"));
  EXPECT_FALSE(game::same_path("/a/b", "a/b"));
  EXPECT_FALSE(game::same_path("/a/b", "/a/b/c"));
}

TEST_F(Discovery, SteamFolderCandidatesInOrder) {
  // Each folder under the root may or may not hold steam.exe.
  SteamFolder good(root(), {.steam_dir = "good"});
  SteamFolder second(root(), {.steam_dir = "second"});
  SteamFolder stale(root(), {.steam_dir = "stale", .steam_exe = false});
  // Its steam.exe is made as a folder below, so a check that the name merely exists would accept
  // it; the entry has to be a file.
  SteamFolder folder_exe(root(), {.steam_dir = "folder-exe", .steam_exe = false});
  std::filesystem::create_directories(folder_exe.steam_exe());
  SteamFolder pf86(root(), {.steam_dir = "pf86/Steam"});
  SteamFolder pf(root(), {.steam_dir = "pf/Steam"});
  const auto r = [&](const char* dir) { return (root() / dir).string(); };
  const auto cu = platform::Hive::CurrentUser;
  const auto lm = platform::Hive::LocalMachine;
  const std::string kCu = "Software\\Valve\\Steam", kWow = "SOFTWARE\\WOW6432Node\\Valve\\Steam",
                    kLm = "SOFTWARE\\Valve\\Steam";

  struct Case {
    const char* name;
    std::vector<RegSeed> registry;
    std::optional<std::string> x86, pf;
    std::optional<path> want;
  };
  // The registry comes first: the user's SteamPath, then InstallPath under WOW6432Node, then under
  // the plain key. ProgramFiles(x86) and ProgramFiles follow. A candidate without a steam.exe file
  // is passed over and does not end the search. A multi-string value of two strings becomes one
  // path with a line feed in it, which does not exist, so with no other candidate there is no
  // answer.
  const Case cases[] = {
      {"user value", {{cu, kCu, "SteamPath", reg_sz(r("good"))}}, {}, {}, good.steam_exe()},
      {"stale user value falls through",
       {{cu, kCu, "SteamPath", reg_sz(r("stale"))}, {lm, kWow, "InstallPath", reg_sz(r("second"))}},
       {},
       {},
       second.steam_exe()},
      {"a folder named steam.exe does not count",
       {{cu, kCu, "SteamPath", reg_sz(r("folder-exe"))}, {lm, kLm, "InstallPath", reg_sz(r("second"))}},
       {},
       {},
       second.steam_exe()},
      {"WOW6432Node before the plain key",
       {{lm, kLm, "InstallPath", reg_sz(r("second"))}, {lm, kWow, "InstallPath", reg_sz(r("good"))}},
       {},
       {},
       good.steam_exe()},
      {"value names compare case-insensitively",
       {{cu, "software\\valve\\steam", "steampath", reg_sz(r("good"))}},
       {},
       {},
       good.steam_exe()},
      {"expand sz is not expanded",
       {{cu, kCu, "SteamPath", reg_expand_sz(r("good"))}},
       {},
       {},
       good.steam_exe()},
      {"multi sz of one string",
       {{cu, kCu, "SteamPath", reg_multi_sz({r("good")})}},
       {},
       {},
       good.steam_exe()},
      {"multi sz of two strings joins by line feed",
       {{cu, kCu, "SteamPath", reg_multi_sz({r("good"), "x"})}},
       {},
       {},
       std::nullopt},
      {"trailing NULs removed",
       {{cu, kCu, "SteamPath", reg_sz(r("good") + std::string(2, '\0'))}},
       {},
       {},
       good.steam_exe()},
      {"dword skipped",
       {{cu, kCu, "SteamPath", reg_dword(1)}, {lm, kLm, "InstallPath", reg_sz(r("second"))}},
       {},
       {},
       second.steam_exe()},
      {"ProgramFiles(x86) plus Steam", {}, r("pf86"), r("pf"), pf86.steam_exe()},
      {"ProgramFiles last", {}, r("missing"), r("pf"), pf.steam_exe()},
      {"registry before the environment",
       {{lm, kLm, "InstallPath", reg_sz(r("second"))}},
       r("pf86"),
       {},
       second.steam_exe()},
      {"nothing at all", {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(registry_dir(), c.registry);
    ScopedEnv x86("ProgramFiles(x86)", c.x86), pf_env("ProgramFiles", c.pf);
    // The result is the path of steam.exe itself, not of the folder, in spite of the function's
    // name.
    EXPECT_EQ(game::find_steam_folder(), c.want);
  }
}

TEST_F(Discovery, CorruptRegistryFallsThroughToTheEnvironment) {
  SteamFolder pf(root(), {.steam_dir = "pf/Steam"});
  // One file is not JSON at all and the other is valid JSON of the wrong shape; both count as a
  // registry without the value, so the search goes on to ProgramFiles.
  write_file(registry_dir() / "HKEY_CURRENT_USER.json", "{not json");
  write_file(registry_dir() / "HKEY_LOCAL_MACHINE.json", "[]");
  ScopedEnv env("ProgramFiles", (root() / "pf").string());
  EXPECT_EQ(game::find_steam_folder(), pf.steam_exe());
}

TEST_F(Discovery, LibraryFolders) {
  const std::string r = root().string();
  struct Case {
    const char* name;
    Strings steamapps, config;
    Strings want;  // after the Steam folder, relative to the root
  };
  // A line counts when its first string is exactly "path" or a number and its second is an
  // absolute path; "Path", "x1" and "" are no keys. The value has to be on the same line. Folders
  // whose paths differ in separators alone are kept once, in the spelling met first, and the Steam
  // folder is not listed again.
  const Case cases[] = {
      {"both files in order", library_folders_vdf({r + "/A"}), library_folders_vdf({r + "/B"}), {"A", "B"}},
      {"doubled backslashes collapse", {"\"path\" \"" + r + "/back\\\\slash\""}, {}, {"back\\slash"}},
      {"relative value ignored", {"\"path\" \"SteamLibrary\"", "\"1\" \"lib\""}, {}, {}},
      {"numbered entry",
       {"\"1\" \"" + r + "/N\"", "\"x1\" \"" + r + "/X\"", "\"\" \"" + r + "/E\""},
       {},
       {"N"}},
      {"three strings count, a value on the next line does not",
       {"\"path\" \"" + r + "/T\" \"extra\"", "\"path\"", "\"" + r + "/Next\""},
       {},
       {"T"}},
      {"one library listed three times, the Steam folder again",
       {"\"path\" \"" + r + "/L\"", "\"path\" \"" + r + "//L/\"", "\"path\" \"" + r + "/Steam\""},
       {"\"path\" \"" + r + "\\\\L\""},
       {"L"}},
      {"key path only", {"\"Path\" \"" + r + "/P\"", "\"path\" \"" + r + "/p\""}, {}, {"p"}},
      // A NUL would cut the path short (to "/") in every system call.
      {"a NUL in the path",
       {"\"path\" \"/" + std::string(1, '\0') + r + "/Z\"", "\"path\" \"" + r + "/K\""},
       {},
       {"K"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    // Removes the .vdf files of the case before, whose libraries could otherwise turn up in this
    // one.
    std::filesystem::remove_all(root() / "Steam");
    SteamFolder steam(root(), {.steamapps_vdf = c.steamapps, .config_vdf = c.config});
    std::vector<path> want{steam.steam_dir()};
    for (const auto& w : c.want) want.push_back(root() / w);
    EXPECT_EQ(game::steam_library_folders(steam.steam_exe()), want);
  }
  EXPECT_TRUE(game::steam_library_folders(std::nullopt).empty());
  // A bare file name has no folder in front of it, so the list is empty rather than holding the
  // current folder.
  EXPECT_TRUE(game::steam_library_folders(path("steam.exe")).empty());
}

TEST_F(Discovery, ManifestAndCandidates) {
  struct Case {
    const char* name;
    Strings manifest;
    Strings want;
  };
  // A usable installdir goes in front of the two fixed names, and one equal to a fixed name is not
  // repeated. The value has to be a single plain folder name: separators, a colon, dots alone, an
  // empty text or a NUL make it unfit, and the search goes on to the next installdir line. The
  // string with the NUL is given its length, 26, because from the literal alone it would end at
  // the NUL.
  const Case cases[] = {
      {"no manifest", {}, {"csgo legacy", "Counter-Strike Global Offensive"}},
      {"installdir csgo legacy gives two",
       {"\"AppState\"", "{", "\t\"installdir\"\t\t\"csgo legacy\"", "}"},
       {"csgo legacy", "Counter-Strike Global Offensive"}},
      {"own folder first",
       {"\"installdir\" \"CSGO Old\""},
       {"CSGO Old", "csgo legacy", "Counter-Strike Global Offensive"}},
      {"bad values passed over",
       {"\"installdir\" \"..\\other\"", "\"installdir\" \"a\\b\"", "\"installdir\" \"a/b\"",
        "\"installdir\" \"..\"", "\"installdir\" \".\"", "\"installdir\" \"\"", "\"installdir\" \"C:\"",
        // A NUL would cut the name at "csgo" in every system call.
        std::string("\"installdir\" \"csgo\0legacy\"", 26), "\"installdir\" \"plain\""},
       {"plain", "csgo legacy", "Counter-Strike Global Offensive"}},
      {"first good one wins",
       {"\"installdir\" \"one\"", "\"installdir\" \"two\""},
       {"one", "csgo legacy", "Counter-Strike Global Offensive"}},
      {"installdir alone on its line",
       {"\"installdir\"", "\"next\""},
       {"csgo legacy", "Counter-Strike Global Offensive"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root() / "Lib");
    SteamFolder steam(root(), {.libraries = {{.name = "Lib", .manifest_lines = c.manifest}}});
    std::vector<path> want;
    for (const auto& w : c.want) want.push_back(steam.common("Lib") / w);
    EXPECT_EQ(game::candidate_game_folders(steam.library("Lib")), want);
  }
}

TEST(GcBinary, MarkersSizesAndKinds) {
  TempDir tmp;
  const path dir = tmp.path();
  const uint64_t limit = game::MAX_GC_BINARY_BYTES;
  struct Case {
    const char* name;
    std::function<void(const path&)> make;
    bool want;
  };
  // The two markers are matched byte for byte, so letter case and encoding count. Files up to
  // exactly 16 MiB are read and larger ones refused, even with a marker in them. A link is refused
  // even when its target holds a marker.
  const Case cases[] = {
      {"config marker", [](const path& p) { write_file(p, "xx csgo_gc/config.txt yy"); }, true},
      {"install marker", [](const path& p) { write_file(p, "InstallGC"); }, true},
      {"no marker", [](const path& p) { write_file(p, "csgo_gc/config.tx InstallG"); }, false},
      {"case differs", [](const path& p) { write_file(p, "installgc CSGO_GC/CONFIG.TXT"); }, false},
      {"utf-16 does not match",
       [](const path& p) {
         std::string u16;
         for (char ch : std::string("InstallGC")) u16 += std::string{ch, '\0'};
         write_file(p, u16);
       },
       false},
      {"marker across a piece boundary",
       [](const path& p) { write_sparse_file(p, 65536 + 9, "csgo_gc/config.txt"); }, true},
      {"marker split at every boundary",
       [](const path& p) {
         // 65532 filler bytes leave four letters of the marker in the first 65536 bytes and five
         // after them. In the case above, nine of the 18 marker bytes lie on either side.
         std::string bytes(65536 - 4, 'x');
         bytes += "InstallGC";
         write_file(p, bytes);
       },
       true},
      {"exactly 16 MiB, marker at the end", [=](const path& p) { write_sparse_file(p, limit, "InstallGC"); },
       true},
      {"16 MiB and one byte", [=](const path& p) { write_sparse_file(p, limit + 1, "InstallGC"); }, false},
      {"empty", [](const path& p) { write_file(p, ""); }, false},
      {"missing", [](const path&) {}, false},
      {"folder", [](const path& p) { std::filesystem::create_directories(p); }, false},
      {"link to a marked file",
       [&](const path& p) {
         write_file(dir / "real.dll", "InstallGC");
         std::filesystem::create_symlink(dir / "real.dll", p);
       },
       false},
      {"junction-like link to a folder",
       [&](const path& p) {
         std::filesystem::create_directories(dir / "real-folder");
         std::filesystem::create_directory_symlink(dir / "real-folder", p);
       },
       false},
      {"fifo is never waited on", [](const path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const path file = dir / ("case" + std::to_string(n++) + ".dll");
    c.make(file);
    // Runs on a second thread so that the wait has a limit: an open that blocks on the fifo shows
    // as a failed assertion after 20 seconds.
    auto answer = std::async(std::launch::async, [&] { return game::is_gc_binary(file); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
  }
}

// The piecewise scan answers what a search of the whole file would, wherever
// a marker (or a cut-off marker) lies relative to the pieces.
TEST(GcBinary, SameAnswerAsAWholeRead) {
  TempDir tmp;
  const path file = tmp.path() / "scan.dll";
  for (const std::string marker : {"csgo_gc/config.txt", "InstallGC"}) {
    // The full marker has to be found; one letter short it must not be, even though the filler
    // makes up the length.
    for (size_t cut : {marker.size(), marker.size() - 1}) {
      for (size_t base : {size_t{65536}, size_t{3 * 65536}}) {
        // For InstallGC and 65536 this runs from 65526, where the marker ends one byte short of
        // the boundary, to 65537, where it starts one byte past it.
        for (size_t at = base - marker.size() - 1; at <= base + 1; ++at) {
          std::string bytes(base + 4096, 'x');
          bytes.replace(at, cut, marker.substr(0, cut));
          write_file(file, bytes);
          const bool whole = bytes.find("csgo_gc/config.txt") != std::string::npos ||
                             bytes.find("InstallGC") != std::string::npos;
          ASSERT_EQ(game::is_gc_binary(file), whole) << marker << " cut " << cut << " at " << at;
        }
      }
    }
  }
}

// The test remembers its answer for a file only while the file's identity is
// unchanged: a file rewritten in any way, even with its size and modification
// time put back, is read again. The files are aged past the window in which
// an answer is not kept (their times could still change without showing).
TEST(GcBinary, ChangedFilesAreReadAgain) {
  TempDir tmp;
  // Both texts are nine bytes, so swapping one for the other leaves the size as it was.
  const std::string plain = "xxxxxxxxx";
  const std::string marked = "InstallGC";
  auto mtime_of = [](const path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
  };
  // Sets access and modification time alike. The change time cannot be set this way: the system
  // moves it to the present, and that is what still gives a rewrite away.
  auto set_mtime = [](const path& p, const timespec& t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  // Writes `text` over the start of the same file and puts its modification time back.
  auto overwrite_in_place = [&](const path& p, const std::string& text) {
    const timespec old = mtime_of(p);
    // "r+" writes into the existing file without cutting it, so the file keeps its inode and its
    // size.
    std::FILE* f = std::fopen(p.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    // The text may sit in the stream's buffer until this close, so the time has to be put back
    // after it; a later write would move it again.
    std::fclose(f);
    set_mtime(p, old);
  };
  struct Case {
    const char* name;
    std::string before;
    std::function<void(const path&)> change;
    bool want;
  };
  // The overwrite in place leaves the change time as the one difference, the grown file has a new
  // size, and the renamed file is another inode with matching size and modification time. The link
  // case expects false because links are refused, not because its target is plain.
  const Case cases[] = {
      {"unchanged", marked, [](const path&) {}, true},
      {"same size, modification time put back (only the change time differs)", plain,
       [&](const path& p) { overwrite_in_place(p, marked); }, true},
      {"marker taken out, modification time put back", marked,
       [&](const path& p) {
         const timespec old = mtime_of(p);
         write_file(p, plain);
         set_mtime(p, old);
       },
       false},
      {"grown", plain, [&](const path& p) { write_file(p, plain + marked); }, true},
      {"replaced by another file of the same size and time", plain,
       [&](const path& p) {
         const path other = p.string() + ".new";
         write_file(other, marked);
         set_mtime(other, mtime_of(p));
         std::filesystem::rename(other, p);
       },
       true},
      {"replaced by a link to a marked file", plain,
       [&](const path& p) {
         write_file(tmp.path() / "real.dll", marked);
         std::filesystem::remove(p);
         std::filesystem::create_symlink(tmp.path() / "real.dll", p);
       },
       false},
  };
  std::vector<path> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(tmp.path() / ("aged" + std::to_string(i) + ".dll"));
    write_file(files.back(), cases[i].before);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // This first question is what stores the answers that the changes below must overturn.
  for (size_t i = 0; i < std::size(cases); ++i)
    ASSERT_EQ(game::is_gc_binary(files[i]), cases[i].before == marked) << cases[i].name;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].change(files[i]);
    EXPECT_EQ(game::is_gc_binary(files[i]), cases[i].want);
    // The first answer after the change may come from a new read; the second checks that what was
    // kept from it is right too.
    EXPECT_EQ(game::is_gc_binary(files[i]), cases[i].want) << "asked again";
  }

  // A file scanned just after it was written may be rewritten within the same
  // tick of the file system's clock: its answer is never kept.
  const path fresh = tmp.path() / "fresh.dll";
  // There are twenty rounds because it is chance whether the write and the rewrite fall in the
  // same clock tick. A false kept from the first question would make the second one fail, as size
  // and modification time are unchanged.
  for (int round = 0; round < 20; ++round) {
    write_file(fresh, plain);
    ASSERT_FALSE(game::is_gc_binary(fresh));
    overwrite_in_place(fresh, marked);
    ASSERT_TRUE(game::is_gc_binary(fresh)) << "round " << round;
  }
}

TEST(GcBinary, AnyOfTheThreeFiles) {
  TempDir tmp;
  struct Case {
    const char* name;
    GameSpec game;
    bool want;
  };
  // One marked file of the three is enough, and Marker::none keeps the other dll from deciding the
  // answer. The oversized dll is asked for with a marker, so its size is what turns the answer to
  // false.
  const Case cases[] = {
      {"exe marker", {.folder = "g", .exe_marker = Marker::config_txt}, true},
      {"dll marker", {.folder = "g", .dll = Marker::install_gc}, true},
      {"x64 dll marker", {.folder = "g", .dll = Marker::none, .x64_dll = Marker::install_gc}, true},
      {"no marker anywhere", {.folder = "g", .dll = Marker::none, .x64_dll = Marker::none}, false},
      {"oversized dll",
       {.folder = "g", .dll = Marker::install_gc, .dll_size = game::MAX_GC_BINARY_BYTES + 1},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.path() / "Steam");
    SteamFolder steam(tmp.path(), {.libraries = {{.name = "", .games = {c.game}}}});
    EXPECT_EQ(game::gc_installed(steam.game("", "g")), c.want);
  }
}

TEST_F(Discovery, GameFolderPasses) {
  const std::string r = root().string();
  struct Case {
    const char* name;
    SteamSpec spec;
    std::optional<std::string> want;  // relative to the root
  };
  const GameSpec plain{.folder = "csgo legacy"};
  // Pass 1 tries the candidate names library by library; pass 2 takes folders of other names,
  // which need both a csgo.exe file and a marked binary. Pass 1 covers the later libraries before
  // pass 2 starts, so in the sixth case L2 wins over a marked folder in the Steam library. Links
  // are refused for the files but followed for the game folder itself.
  const Case cases[] = {
      {"csgo legacy in the Steam folder",
       {.libraries = {{.games = {plain}}}},
       "Steam/steamapps/common/csgo legacy"},
      {"manifest folder first",
       {.libraries = {{.manifest_lines = {"\"installdir\" \"Mine\""}, .games = {plain, {.folder = "Mine"}}}}},
       "Steam/steamapps/common/Mine"},
      {"first library wins in pass 1",
       {.libraries = {{},
                      {.name = "L1", .games = {{.folder = "Counter-Strike Global Offensive"}}},
                      {.name = "L2", .games = {plain}}},
        .steamapps_vdf = library_folders_vdf({r + "/L1", r + "/L2"})},
       "L1/steamapps/common/Counter-Strike Global Offensive"},
      {"a folder of another name only with a marker: dll",
       {.libraries = {{.games = {{.folder = "My CSGO", .dll = Marker::install_gc}}}}},
       "Steam/steamapps/common/My CSGO"},
      {"a folder of another name without a marker",
       {.libraries = {{.games = {{.folder = "My CSGO", .dll = Marker::none}}}}},
       std::nullopt},
      {"pass 1 anywhere beats pass 2 in an earlier library",
       {.libraries = {{.games = {{.folder = "My CSGO", .exe_marker = Marker::install_gc}}},
                      {.name = "L2", .games = {plain}}},
        .config_vdf = library_folders_vdf({r + "/L2"})},
       "L2/steamapps/common/csgo legacy"},
      {"pass 2 needs csgo.exe too",
       {.libraries = {{.games = {{.folder = "NoExe", .exe = false, .dll = Marker::install_gc}}}}},
       std::nullopt},
      {"pass 2 refuses a 16,777,217-byte dll",
       {.libraries = {{.games = {{.folder = "Big",
                                  .dll = Marker::install_gc,
                                  .dll_size = game::MAX_GC_BINARY_BYTES + 1}}}}},
       std::nullopt},
      {"pass 2 refuses a linked csgo.exe holding the marker",
       {.libraries = {{.games = {{.folder = "Linked", .exe = false}}}},
        .links = {{"Steam/steamapps/common/Linked/csgo.exe", "marked.exe"}}},
       std::nullopt},
      {"pass 2 refuses a junction-like dll",
       {.libraries = {{.games = {{.folder = "Junction", .dirs = {"csgo_gc"}}}}},
        .links = {{"Steam/steamapps/common/Junction/csgo_gc/csgo_gc.dll", "somewhere"}}},
       std::nullopt},
      {"a folder named csgo.exe is no game",
       {.libraries = {{.games = {{.folder = "csgo legacy", .exe = false, .dirs = {"csgo.exe"}},
                                 {.folder = "Other",
                                  .exe = false,
                                  .dll = Marker::install_gc,
                                  .dirs = {"csgo.exe"}}}}}},
       std::nullopt},
      {"a linked game folder is followed in pass 2",
       {.libraries = {{}}, .links = {{"Steam/steamapps/common/Linked Game", "elsewhere/game"}}},
       "Steam/steamapps/common/Linked Game"},
      {"no Steam folder files at all", {.libraries = {{.common = false}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    // The target does hold the marker, so the linked csgo.exe is refused for being a link and not
    // for what it contains.
    write_file(fresh.path() / "marked.exe", "csgo_gc/config.txt");
    std::filesystem::create_directories(fresh.path() / "somewhere");
    SteamFolder games(fresh.path() / "elsewhere", {.steam_dir = "unused", .libraries = {}});
    games.add_game(fresh.path() / "elsewhere", {.folder = "game", .dll = Marker::config_txt});
    // Library paths in the .vdf tables name the test's root; rewrite them to this case's root.
    SteamSpec spec = c.spec;
    // Works on a copy, since the table is const and its library paths were built from the
    // fixture's root, while the case runs under a folder of its own.
    for (auto* lines : {&spec.steamapps_vdf, &spec.config_vdf})
      for (auto& l : *lines)
        if (auto at = l.find(r); at != std::string::npos) l.replace(at, r.size(), fresh.path().string());
    SteamFolder steam(fresh.path(), spec);
    auto found = game::find_game_folder(steam.steam_exe());
    // The second branch streams *found, which gtest evaluates on failure alone, when found holds a
    // path.
    if (c.want)
      EXPECT_EQ(found, fresh.path() / *c.want);
    else
      EXPECT_EQ(found, std::nullopt) << *found;
  }
  EXPECT_EQ(game::find_game_folder(std::nullopt), std::nullopt);
}

TEST_F(Discovery, ActiveAccount) {
  const std::string a = "76561198000000001", b = "76561198000000002";
  struct Case {
    const char* name;
    std::vector<AccountSpec> accounts;
    Strings raw;  // instead of accounts when not empty
    std::optional<std::string> want;
  };
  // Ids of 17 and 19 digits count, those of 16 and 20 do not. A "MostRecent" of exactly "1" ends
  // the reading with the id met last, and without one the first id is the answer. When that line
  // comes before an id, the reading ends with nothing, though an account follows.
  const Case cases[] = {
      {"MostRecent 1 in the second block", {{a, "0"}, {b, "1"}}, {}, b},
      {"MostRecent 1 in the first block", {{a, "1"}, {b, "0"}}, {}, a},
      {"no MostRecent 1 gives the first", {{a, "0"}, {b, "0"}}, {}, a},
      {"no MostRecent at all", {{a, {}}, {b, {}}}, {}, a},
      {"MostRecent 1 before any account", {}, {"\"MostRecent\" \"1\"", "\"" + a + "\""}, std::nullopt},
      {"ids of 16 and 20 digits are no accounts",
       {},
       {"\"7656119800000000\"", "\"76561198000000000000\"", "\"MostRecent\" \"1\""},
       std::nullopt},
      {"19 digits", {{"7656119800000000123", "1"}}, {}, "7656119800000000123"},
      {"MostRecent 01 does not end the reading", {{a, "01"}, {b, "1"}}, {}, b},
      {"no accounts", {}, {"\"users\"", "{", "}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root() / "Steam");
    SteamFolder steam(root(), {.accounts = c.accounts});
    // Raw lines are written over the accounts file, for layouts that a list of accounts cannot
    // express.
    if (!c.raw.empty()) {
      std::string text;
      for (const auto& l : c.raw) text += l + "\n";
      write_file(steam.steam_dir() / "config" / "loginusers.vdf", text);
    }
    EXPECT_EQ(game::active_steam_account(steam.steam_exe()), c.want);
  }
  EXPECT_EQ(game::active_steam_account(path("steam.exe")), std::nullopt);
}

TEST(BadInput, RandomVdfAndManifestBytesNeverCrash) {
  TempDir tmp;
  SteamFolder steam(tmp.path(), {.libraries = {{}}});
  // A fixed seed makes the 200 rounds the same on each run, so a crash can be repeated.
  uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u; };
  // Made of quotes, separators, digits and the letters of the keys, so that some lines pair up and
  // look almost like entries. The last byte is not valid UTF-8, and the two before it can be torn
  // apart, so files with bad text come up as well.
  const std::string alphabet = "\"\\/{}\r\n\t 0123456789pathinstalldirMostRecent.\xc3\xa9\xff";
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const size_t len = next() % 400;
    for (size_t i = 0; i < len; ++i) text += alphabet[next() % alphabet.size()];
    // The same text goes to three files that the calls below read in different ways; their results
    // are discarded, as returning at all is what is tested.
    write_file(steam.steam_dir() / "steamapps" / "libraryfolders.vdf", text);
    write_file(steam.steam_dir() / "steamapps" / "appmanifest_4465480.acf", text);
    write_file(steam.steam_dir() / "config" / "loginusers.vdf", text);
    (void)game::steam_library_folders(steam.steam_exe());
    (void)game::candidate_game_folders(steam.steam_dir());
    (void)game::active_steam_account(steam.steam_exe());
    (void)game::find_game_folder(steam.steam_exe());
  }
}

}  // namespace
