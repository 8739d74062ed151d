/*
 * Checks the registry that keeps each hive as one JSON file, both through its handles and batches
 * and through the text left on disk. The Registry fixture points MAVREN_REGISTRY_DIR at a folder
 * that is not created yet, so a case starts without hive files unless it calls seed(), which
 * writes one directly. Small builders make the typed values that are written and compared.
 * RenameCounter watches the folder and tells how often a hive file was replaced, which shows
 * whether a batch wrote once, or not at all.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryKey;
using platform::RegType;
using platform::RegValue;

namespace {

RegValue sz(std::string text, RegType t = RegType::Sz) {
  RegValue v;
  v.type = t;
  v.text = std::move(text);
  return v;
}
RegValue multi(std::vector<std::string> items) {
  RegValue v;
  v.type = RegType::MultiSz;
  v.multi = std::move(items);
  return v;
}
RegValue dword(uint32_t n) {
  RegValue v;
  v.type = RegType::Dword;
  v.dword = n;
  return v;
}

// Counts the files moved into a folder under one name: every replacement of a
// hive file is one rename of its temporary onto it. The temporaries' moves
// are watched too, so that the kernel never merges two equal events in a row.
class RenameCounter {
 public:
  // Non-blocking, so that take() can drain the queue and return instead of waiting. The folder
  // must exist by now, since inotify watches an existing path; earlier moves are not seen.
  RenameCounter(const fs::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  }
  ~RenameCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The renames since the last call.
  int take() {
    // Reads until the queue is empty, when the non-blocking read returns -1, so the next call
    // counts from zero. The buffer is aligned because events are read in place through a cast
    // pointer.
    int count = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return count;
      for (char* p = buf; p < buf + n;) {
        // Events vary in size: a fixed header, then len bytes of name padded with NULs. The step
        // must add both, or the next header would be read from the middle of a name. Only arrivals
        // under the watched name count.
        auto* e = reinterpret_cast<inotify_event*>(p);
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name) ++count;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class Registry : public ::testing::Test {
 protected:
  // tmp_ must be declared before env_, as its path is used to build env_. The folder reg is named
  // but not created, which lets cases check that a read leaves nothing on disk.
  Registry() : env_("MAVREN_REGISTRY_DIR", (tmp_.path() / "reg").string()) {}

  fs::path dir() const { return tmp_.path() / "reg"; }
  fs::path hku() const { return dir() / "HKEY_CURRENT_USER.json"; }
  fs::path hklm() const { return dir() / "HKEY_LOCAL_MACHINE.json"; }
  // Replaces the whole file without taking any lock, so it belongs in steps where nobody else
  // writes. The stream is a temporary, closed at the end of the statement, so the text is on disk
  // before the next registry call.
  void seed(const fs::path& file, const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(file, std::ios::binary) << text;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv env_;
};

TEST_F(Registry, FilesLiveInTheConfiguredFolder) {
  EXPECT_EQ(platform::hive_file(Hive::CurrentUser), hku());
  EXPECT_EQ(platform::hive_file(Hive::LocalMachine), hklm());
  // With the override gone, the folder falls back to mavren-registry below XDG_CONFIG_HOME. Only
  // the path is compared, so /cfg need not exist.
  testsupport::ScopedEnv unset("MAVREN_REGISTRY_DIR", std::nullopt), cfg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(platform::registry_dir(), fs::path("/cfg/mavren-registry"));
}

TEST_F(Registry, ValuesOfEachTypeRoundTripThroughTheFile) {
  // Two trailing NULs must survive (4 + 2 = 6 bytes, hence the explicit length), an empty item
  // must not end a list, an empty list stays a list, and the largest 32-bit number must not turn
  // negative.
  const std::pair<const char*, RegValue> cases[] = {
      {"Text", sz("C:/Program Files (x86)/Steam")},
      {"Empty", sz("")},
      {"Unicode", sz("Ünïcødé ✓ 漢字")},
      {"TrailingNul", sz(std::string("path\0\0", 6))},
      {"Expand", sz("%SystemRoot%\\system32", RegType::ExpandSz)},
      {"Multi", multi({"a", "", "b c"})},
      {"MultiEmpty", multi({})},
      {"Zero", dword(0)},
      {"Max", dword(0xffffffffu)},
  };
  auto key = RegistryKey::create(Hive::CurrentUser, "Software\\MAVREN\\Launcher");
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& [name, value] : cases) ASSERT_TRUE(key->set_value(name, value)) << name;
  auto reopened = RegistryKey::open(Hive::CurrentUser, "Software\\MAVREN\\Launcher", false);
  ASSERT_TRUE(reopened);
  for (const auto& [name, value] : cases) EXPECT_EQ(reopened->get_value(name), value) << name;

  // The file is the documented shape, in the order the values were written.
  auto doc = nlohmann::ordered_json::parse(testsupport::read_whole_file(hku()));
  // Keys are flat members named by their full path, not nested objects. ordered_json keeps the
  // file's order; plain nlohmann::json would sort the names and put Empty before Text.
  const auto& values = doc.at("Software\\MAVREN\\Launcher");
  EXPECT_EQ(values.begin().key(), "Text");
  EXPECT_EQ(values.at("Max"), nlohmann::ordered_json::parse(R"({"type":"REG_DWORD","data":4294967295})"));
  EXPECT_EQ(values.at("Multi"),
            nlohmann::ordered_json::parse(R"({"type":"REG_MULTI_SZ","data":["a","","b c"]})"));
  EXPECT_EQ(values.at("Expand").at("type"), "REG_EXPAND_SZ");
  EXPECT_FALSE(fs::exists(hklm()));
}

TEST_F(Registry, ReadsASeededFileCaseInsensitively) {
  // In a raw literal the doubled backslash reaches the JSON parser as it stands, and the parser
  // reads it as one separator.
  seed(hku(), R"({
    "Software": {},
    "Software\\Valve": {},
    "Software\\Valve\\Steam": {
      "SteamPath": {"type": "REG_SZ", "data": "c:/program files (x86)/steam"},
      "": {"type": "REG_SZ", "data": "default"},
      "Libs": {"type": "REG_MULTI_SZ", "data": ["/a", "/b", ""]},
      "Pid": {"type": "REG_DWORD", "data": 42},
      "Exp": {"type": "REG_EXPAND_SZ", "data": "%HOME%"}
    }
  })");
  using platform::read_string_value;
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath"),
            "c:/program files (x86)/steam");
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "SOFTWARE\\valve\\STEAM", "steampath"),
            "c:/program files (x86)/steam");
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\steam", ""), "default");
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\steam", "EXP"), "%HOME%");
  // The items /a, /b and an empty one are joined by NULs: 2 + 1 + 2 + 1 + 0 = 6 bytes. The last
  // NUL is the separator before the empty item, not a terminator.
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\steam", "libs"),
            std::string("/a\0/b\0", 6));
  // A value of another type, a missing value, a missing key and an absent hive file all give
  // nullopt, so a caller of this helper can't tell them apart.
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\steam", "Pid"), std::nullopt);
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\steam", "Missing"), std::nullopt);
  EXPECT_EQ(read_string_value(Hive::CurrentUser, "software\\valve\\nope", "SteamPath"), std::nullopt);
  EXPECT_EQ(read_string_value(Hive::LocalMachine, "Software\\Valve\\Steam", "SteamPath"), std::nullopt);

  auto key = RegistryKey::open(Hive::CurrentUser, "software\\VALVE\\steam", false);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->get_value("PID"), dword(42));
  auto missing = key->get_value("Other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
}

TEST_F(Registry, ReplacingAValueKeepsItsStoredNameAndPlace) {
  auto key = RegistryKey::create(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("MAVREN", sz("\"/opt/mavren\" --minimized")));
  ASSERT_TRUE(key->set_value("Other", sz("x")));
  // Matches MAVREN without regard to case and changes the type from string to number. Only the
  // content is replaced: the stored name and the first position stay.
  ASSERT_TRUE(key->set_value("mavren", dword(7)));
  ASSERT_TRUE(key->set_value("", sz("the default")));
  EXPECT_EQ(key->get_value("Mavren"), dword(7));
  EXPECT_EQ(key->get_value(""), sz("the default"));
  auto doc = nlohmann::ordered_json::parse(testsupport::read_whole_file(hku()));
  std::vector<std::string> names;
  for (auto& [name, v] : doc.at("Software\\Microsoft\\Windows\\CurrentVersion\\Run").items())
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"MAVREN", "Other", ""}));

  ASSERT_TRUE(key->delete_value("mavren"));
  auto again = key->delete_value("MAVREN");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, util::ErrorCode::not_found);
  EXPECT_FALSE(key->get_value("MAVREN"));
  EXPECT_EQ(key->get_value("other"), sz("x"));
}

TEST_F(Registry, OpeningNeedsTheKeyCreatingAddsParents) {
  auto missing = RegistryKey::open(Hive::CurrentUser, "Software\\Classes\\mavren", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, util::ErrorCode::not_found);
  EXPECT_FALSE(fs::exists(dir())) << "a read must not create anything";
  // The hive's root always exists.
  EXPECT_TRUE(RegistryKey::open(Hive::LocalMachine, "", false));

  // Only the upper-case top key is seeded, so the create below must match it without regard to
  // case and add the five levels under it.
  seed(hku(), R"({"SOFTWARE": {}})");
  auto made = RegistryKey::create(Hive::CurrentUser, "Software\\Classes\\mavren\\shell\\open\\command");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->writable());
  for (const char* p : {"software", "Software\\Classes", "software\\classes\\MAVREN",
                        "Software\\Classes\\mavren\\shell", "Software\\Classes\\mavren\\shell\\open"})
    EXPECT_TRUE(RegistryKey::open(Hive::CurrentUser, p, false)) << p;
  // The existing parent keeps its spelling; new keys take the caller's.
  std::vector<std::string> members;
  auto doc = nlohmann::ordered_json::parse(testsupport::read_whole_file(hku()));
  for (auto& [k, v] : doc.items()) members.push_back(k);
  // The profile's own keys come first, written with the first change.
  EXPECT_EQ(
      members,
      (std::vector<std::string>{
          "SOFTWARE", "SOFTWARE\\Microsoft", "SOFTWARE\\Microsoft\\Windows",
          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",
          "SOFTWARE\\Classes", "SOFTWARE\\Classes\\mavren", "SOFTWARE\\Classes\\mavren\\shell",
          "SOFTWARE\\Classes\\mavren\\shell\\open", "SOFTWARE\\Classes\\mavren\\shell\\open\\command"}));
  // Creating an existing key changes nothing.
  auto before = testsupport::read_whole_file(hku());
  EXPECT_TRUE(RegistryKey::create(Hive::CurrentUser, "software\\classes"));
  EXPECT_EQ(testsupport::read_whole_file(hku()), before);

  auto sub =
      RegistryKey::open(Hive::CurrentUser, "Software\\Classes", true)->create_subkey("AppUserModelId\\com.x");
  ASSERT_TRUE(sub);
  // path() joins the spelling the handle was opened with and the relative path; it does not report
  // the stored SOFTWARE.
  EXPECT_EQ(sub->path(), "Software\\Classes\\AppUserModelId\\com.x");
  EXPECT_TRUE(RegistryKey::open(Hive::CurrentUser, "SOFTWARE\\Classes\\AppUserModelId", false));
}

TEST_F(Registry, SubkeysEnumerateInFileOrder) {
  seed(hklm(), R"({
    "SYSTEM\\CurrentControlSet\\Control\\Video": {},
    "Other": {},
    "SYSTEM\\CurrentControlSet\\Control\\Video\\{B2}": {},
    "SYSTEM\\CurrentControlSet\\Control\\Video\\{A1}": {},
    "SYSTEM\\CurrentControlSet\\Control\\Video\\{A1}\\0000": {
      "DriverDesc": {"type": "REG_SZ", "data": "AMD Radeon"}
    },
    "SYSTEM\\CurrentControlSet\\Control\\Video\\{D4}\\0000": {},
    "system\\currentcontrolset\\control\\video\\{C3}": {},
    "SYSTEM\\CurrentControlSet\\Control\\VideoX": {},
    "SYSTEM": {}
  })");
  auto video = RegistryKey::open(Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Video", false);
  ASSERT_TRUE(video);
  // Only direct children count. {A1}\0000 lies a level deeper, VideoX merely starts with the same
  // letters, and {C3} belongs although its stored path is in lower case. The names follow the
  // order of the file.
  EXPECT_EQ(video->subkey_names(), (std::vector<std::string>{"{B2}", "{A1}", "{C3}"}));
  auto adapter = video->open_subkey("{a1}\\0000", false);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->get_value("driverdesc"), sz("AMD Radeon"));
  EXPECT_EQ(adapter->subkey_names(), std::vector<std::string>{});
  // A key exists exactly when it is a member: {D4} is not one (so it is not
  // listed above), while its member child is.
  EXPECT_FALSE(video->open_subkey("{D4}", false));
  EXPECT_TRUE(video->open_subkey("{D4}\\0000", false));
  auto root = RegistryKey::open(Hive::LocalMachine, "", false);
  // SYSTEM is listed because of its own member at the end of the file, not because longer paths
  // begin with it, so it comes after Other.
  EXPECT_EQ(root->subkey_names(), (std::vector<std::string>{"Other", "SYSTEM"}));
}

TEST_F(Registry, ReadOnlyHandlesRefuseWrites) {
  ASSERT_TRUE(RegistryKey::create(Hive::CurrentUser, "Software\\MAVREN"));
  auto key = RegistryKey::open(Hive::CurrentUser, "Software\\MAVREN", false);
  ASSERT_TRUE(key);
  auto before = testsupport::read_whole_file(hku());
  // Both calls run before the loop body. The value x doesn't exist, yet the delete is refused
  // rather than not_found, so write access is checked before the lookup.
  for (auto r : {key->set_value("x", sz("y")), key->delete_value("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, util::ErrorCode::refused);
  }
  auto sub = key->create_subkey("Launcher");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().code, util::ErrorCode::refused);
  EXPECT_EQ(testsupport::read_whole_file(hku()), before);
}

TEST_F(Registry, CorruptFilesFailReadsAndAreNeverOverwritten) {
  // Covers bad syntax, wrong shapes, an unknown type, numbers out of range, repeated names, bad
  // key paths and invalid UTF-8. An empty file counts as corrupt, unlike an absent one. 4294967296
  // is one past the largest 32-bit number, and names that differ only in letter case are repeats.
  const char* corrupt[] = {
      "",
      "not json",
      "{\"Software\": {}",
      "[]",
      "{\"Software\": []}",
      "{\"Software\": {\"v\": \"plain\"}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_BINARY\", \"data\": \"00\"}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_SZ\", \"data\": 1}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": 4294967296}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": -1}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_DWORD\", \"data\": 1.5}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_MULTI_SZ\", \"data\": [\"a\", 2]}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_SZ\", \"data\": \"a\", \"extra\": 1}}}",
      "{\"Software\": {\"v\": {\"type\": \"REG_SZ\"}}}",
      "{\"Software\": {}, \"SOFTWARE\": {}}",
      "{\"Software\": {}, \"Software\": {}}",
      // One case on two lines; the parentheses tell clang the comma is not missing.
      ("{\"Software\": {\"v\": {\"type\": \"REG_SZ\", \"data\": \"a\"}, \"V\": {\"type\": \"REG_SZ\", "
       "\"data\": \"b\"}}}"),
      "{\"\\\\Software\": {}}",
      "{\"Software\\\\\\\\Valve\": {}}",
      "{\"Software\": {}} trailing",
      "{\"Software\": {\"v\": {\"type\": \"REG_SZ\", \"data\": \"\xff\"}}}",
  };
  seed(hklm(), R"({"SOFTWARE": {"ok": {"type": "REG_DWORD", "data": 1}}})");
  for (const char* text : corrupt) {
    SCOPED_TRACE(text);
    // The handle has to be opened while the file is still good. Its later failures then show that
    // reads through an open handle go back to the file instead of relying on what was there at
    // opening.
    seed(hku(), "{\"Software\": {}}");
    auto early = RegistryKey::open(Hive::CurrentUser, "Software", true);
    ASSERT_TRUE(early);
    seed(hku(), text);

    auto opened = RegistryKey::open(Hive::CurrentUser, "Software", false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, util::ErrorCode::invalid);
    EXPECT_FALSE(RegistryKey::open(Hive::CurrentUser, "", false));
    EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, "Software", "v"), std::nullopt);
    EXPECT_FALSE(early->get_value("v"));
    EXPECT_FALSE(early->subkey_names());

    // A write has to parse the file before it replaces it; carrying on from an empty hive would
    // wipe out whatever the damaged file still holds.
    EXPECT_FALSE(early->set_value("v", sz("mine")));
    EXPECT_FALSE(early->delete_value("v"));
    EXPECT_FALSE(early->create_subkey("Sub"));
    EXPECT_FALSE(RegistryKey::create(Hive::CurrentUser, "Software\\New"));
    EXPECT_EQ(testsupport::read_whole_file(hku()), text);
    // The other hive is unaffected.
    EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, "software", false)->get_value("OK"), dword(1));
  }
}

TEST_F(Registry, BadNamesAndPathsAreRefusedCleanly) {
  // Empty components come from a leading, trailing or doubled separator. The bytes c0 80 are an
  // overlong form of NUL, which UTF-8 forbids.
  for (const char* path : {"\\Software", "Software\\", "Software\\\\Valve", "\\", "\xff\xfe", "a\xc0\x80"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(RegistryKey::open(Hive::CurrentUser, path, false));
    EXPECT_FALSE(RegistryKey::create(Hive::CurrentUser, path));
    EXPECT_EQ(platform::read_string_value(Hive::CurrentUser, path, ""), std::nullopt);
  }
  // The length is given because a plain literal would stop at the NUL and pass the valid path "a".
  EXPECT_FALSE(RegistryKey::create(Hive::CurrentUser, std::string_view("a\0b", 3)));
  auto key = RegistryKey::create(Hive::CurrentUser, "Software");
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->create_subkey(""));
  EXPECT_FALSE(key->create_subkey("\\x"));
  EXPECT_FALSE(key->set_value("\xff", sz("x")));
  // Data that is not UTF-8 is stored with replacement characters, and the file stays valid.
  ASSERT_TRUE(key->set_value("bad", sz("a\xff"
                                       "b")));
  // ef bf bd is U+FFFD, which takes the place of the single byte ff. The literals are split
  // because b is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(key->get_value("bad"), sz("a\xef\xbf\xbd"
                                      "b"));
  // Value names are not paths, so a separator in one doesn't split it.
  EXPECT_TRUE(key->set_value("names\\may/hold separators", sz("ok")));
  EXPECT_EQ(key->get_value("NAMES\\MAY/HOLD SEPARATORS"), sz("ok"));
}

TEST_F(Registry, ValuesAtTheHiveRoot) {
  auto root = RegistryKey::create(Hive::CurrentUser, "");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->get_value("x"));
  ASSERT_TRUE(root->set_value("x", dword(3)));
  EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, "", false)->get_value("X"), dword(3));
  ASSERT_TRUE(root->create_subkey("Top"));
  // Software was not asked for: it is the top of the profile's Run key, which was written with the
  // first change and so comes before Top.
  EXPECT_EQ(root->subkey_names(), (std::vector<std::string>{"Software", "Top"}));
}

// A fresh Windows profile's current-user hive holds the Run key; the stand-in's
// does too, with no file, with a file that lacks it, never in a corrupt file
// and never in the machine hive.
TEST_F(Registry, TheCurrentUserHiveHoldsTheProfileKeys) {
  const char* run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_TRUE(RegistryKey::open(Hive::CurrentUser, run, false));
  EXPECT_FALSE(fs::exists(dir())) << "a read must not create anything";
  EXPECT_FALSE(RegistryKey::open(Hive::LocalMachine, run, false));

  // The seed lacks both the Run key and its parent Software. Opening, not creating, must already
  // work, and the first write then stores the missing profile keys next to Valve.
  seed(hku(), R"({"Software\\Valve": {}})");
  auto key = RegistryKey::open(Hive::CurrentUser, "software\\microsoft\\windows\\currentversion\\run", true);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("App", sz("x")));
  auto doc = nlohmann::ordered_json::parse(testsupport::read_whole_file(hku()));
  EXPECT_TRUE(doc.contains(run));
  EXPECT_TRUE(doc.contains("Software\\Valve"));
  EXPECT_TRUE(doc.contains("Software"));

  // The profile keys are no fallback for an unreadable file: the open must fail instead of showing
  // a fresh hive.
  seed(hku(), "{not json");
  auto corrupt = RegistryKey::open(Hive::CurrentUser, run, true);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().code, util::ErrorCode::invalid);
  EXPECT_EQ(testsupport::read_whole_file(hku()), "{not json");
}

// Several threads and a forked child write distinct values into one key at the
// same time; the file lock must keep every one of them.
TEST_F(Registry, ConcurrentWritersLoseNothing) {
  // Six threads with 15 values each and 30 values from the child make 120 writes, of which 105
  // land in Race itself and 15 in Child.
  constexpr int kThreads = 6, kPerWriter = 15;
  ASSERT_TRUE(RegistryKey::create(Hive::CurrentUser, "Software\\Race"));

  // Fork before any thread exists, so the child is an ordinary process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A failed assertion in the child would not reach the parent's results, so the child gathers
    // its outcome in ok and reports it by exit status. After the first failure the short circuit
    // skips further writes.
    bool ok = true;
    for (int i = 0; i < kPerWriter; ++i) {
      auto key = RegistryKey::create(Hive::CurrentUser, "Software\\Race\\Child");
      ok = ok && key && key->set_value("c" + std::to_string(i), dword(static_cast<uint32_t>(i)));
      auto race = RegistryKey::open(Hive::CurrentUser, "Software\\Race", true);
      ok = ok && race && race->set_value("child" + std::to_string(i), dword(static_cast<uint32_t>(i)));
    }
    // _exit leaves without running destructors or the rest of the test program; returning instead
    // would tear down the fixture in the child and run the remaining cases twice.
    _exit(ok ? 0 : 1);
  }

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; failures is shared
    // between them and therefore atomic.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto key = RegistryKey::open(Hive::CurrentUser, "Software\\Race", true);
        if (!key || !key->set_value("t" + std::to_string(t) + "_" + std::to_string(i),
                                    dword(static_cast<uint32_t>(i))))
          ++failures;
        // Readers never see a half-written file.
        if (!RegistryKey::open(Hive::CurrentUser, "Software\\Race", false)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();

  int status = 0;
  // Polls instead of blocking, so a child stuck on the lock fails the test after 30 seconds rather
  // than hanging it. After the kill a last wait reaps the child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child writer did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(failures.load(), 0);

  auto key = RegistryKey::open(Hive::CurrentUser, "Software\\Race", false);
  ASSERT_TRUE(key);
  // The writers all change one shared file, so an update based on an old copy would drop somebody
  // else's value. Looking up each name finds such a loss even when every write reported success.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerWriter; ++i)
      EXPECT_EQ(key->get_value("t" + std::to_string(t) + "_" + std::to_string(i)),
                dword(static_cast<uint32_t>(i)));
  auto child_key = key->open_subkey("Child", false);
  ASSERT_TRUE(child_key);
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_EQ(key->get_value("child" + std::to_string(i)), dword(static_cast<uint32_t>(i)));
    EXPECT_EQ(child_key->get_value("c" + std::to_string(i)), dword(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(key->subkey_names(), std::vector<std::string>{"Child"});
  // Only the hive, its lock file and no temporaries remain.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_CURRENT_USER.json", "HKEY_CURRENT_USER.json.lock"}));
}

// A batch gives the hive the same content as the same changes made one by one,
// with one replacement of the file, and none when nothing changes.
TEST_F(Registry, ABatchWritesTheHiveOnceAndOnlyWhenItChanges) {
  fs::create_directories(dir());
  RenameCounter renames(dir(), "HKEY_CURRENT_USER.json");
  ASSERT_TRUE(renames.ok());
  // The default value is set twice, to x and then y: the later one wins but keeps the first place.
  // One path differs in case from the key created before it, and the last change goes to the
  // hive's root.
  auto fill = [](platform::RegistryBatch& b) {
    b.create_key("Software\\Classes\\mavren")
        .set_value("Software\\Classes\\mavren", "", sz("URL:x protocol"))
        .set_value("Software\\Classes\\mavren", "URL Protocol", sz(""))
        .create_key("Software\\Classes\\mavren\\shell\\open\\command")
        .set_value("software\\classes\\MAVREN\\shell\\open\\command", "", sz("\"/x\" \"%1\""))
        .set_value("Software\\Classes\\mavren", "", sz("URL:y protocol"))
        .set_value("", "top", dword(7));
  };

  // The same changes one by one, for the expected file.
  {
    auto key = RegistryKey::create(Hive::CurrentUser, "Software\\Classes\\mavren");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->set_value("", sz("URL:x protocol")));
    ASSERT_TRUE(key->set_value("URL Protocol", sz("")));
    auto cmd = RegistryKey::create(Hive::CurrentUser, "Software\\Classes\\mavren\\shell\\open\\command");
    ASSERT_TRUE(cmd);
    ASSERT_TRUE(RegistryKey::open(Hive::CurrentUser, "software\\classes\\MAVREN\\shell\\open\\command", true)
                    ->set_value("", sz("\"/x\" \"%1\"")));
    ASSERT_TRUE(key->set_value("", sz("URL:y protocol")));
    ASSERT_TRUE(RegistryKey::create(Hive::CurrentUser, "")->set_value("top", dword(7)));
  }
  const std::string expected = testsupport::read_whole_file(hku());
  EXPECT_GT(renames.take(), 1);
  // The batch must start from the same state, without a hive file. A removal is not a move, so it
  // isn't counted.
  fs::remove(hku());

  platform::RegistryBatch batch(Hive::CurrentUser);
  fill(batch);
  ASSERT_TRUE(batch.commit());
  EXPECT_EQ(renames.take(), 1);
  EXPECT_EQ(testsupport::read_whole_file(hku()), expected);

  // Again: the hive already holds all of it.
  platform::RegistryBatch again(Hive::CurrentUser);
  // The batch sets the default value to x on its way to y, but ends with what the file already
  // holds. What decides about writing is the outcome, not the single steps.
  fill(again);
  ASSERT_TRUE(again.commit());
  EXPECT_EQ(renames.take(), 0);
  EXPECT_TRUE(platform::RegistryBatch(Hive::CurrentUser).commit());
  EXPECT_EQ(renames.take(), 0);

  // One changed value among unchanged ones is one write.
  platform::RegistryBatch changed(Hive::CurrentUser);
  fill(changed);
  // The batch now sets top to 7 and then to 8. The file holds 7, so the last change alone makes
  // the outcome differ.
  changed.set_value("", "top", dword(8));
  ASSERT_TRUE(changed.commit());
  EXPECT_EQ(renames.take(), 1);
  EXPECT_EQ(RegistryKey::open(Hive::CurrentUser, "", false)->get_value("top"), dword(8));
}

// A batch is all or nothing: a change that cannot be made, a bad name or a
// corrupt hive leaves the file as it was.
TEST_F(Registry, AFailingBatchChangesNothing) {
  seed(hku(), R"({"Software": {"kept": {"type": "REG_DWORD", "data": 1}}})");
  const std::string before = testsupport::read_whole_file(hku());
  struct Case {
    const char* why;
    std::function<void(platform::RegistryBatch&)> fill;
    util::ErrorCode code;
  };
  // Each case starts with a change that is valid by itself, so a batch applied piece by piece
  // would leave Software\New behind. A missing key gives not_found, while malformed names give
  // failed.
  const Case cases[] = {
      {"value of a missing key",
       [](auto& b) { b.create_key("Software\\New").set_value("Software\\Missing", "v", sz("x")); },
       util::ErrorCode::not_found},
      {"bad key path", [](auto& b) { b.create_key("Software\\New").create_key("Software\\\\Bad"); },
       util::ErrorCode::failed},
      {"bad value name",
       [](auto& b) { b.create_key("Software\\New").set_value("Software", "\xff", sz("x")); },
       util::ErrorCode::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform::RegistryBatch batch(Hive::CurrentUser);
    c.fill(batch);
    // The calls that fill a batch can be chained and report nothing themselves, so a bad name
    // comes to light here.
    auto r = batch.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(testsupport::read_whole_file(hku()), before);
  }

  // These changes would be valid on a good hive; only the file is bad, which gives the same code
  // as opening a key in it.
  seed(hku(), "not json");
  platform::RegistryBatch batch(Hive::CurrentUser);
  batch.create_key("Software\\New").set_value("Software\\New", "v", sz("x"));
  auto r = batch.commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, util::ErrorCode::invalid);
  EXPECT_EQ(testsupport::read_whole_file(hku()), "not json");
}

}  // namespace
