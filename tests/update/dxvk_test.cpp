// The graphics fix over real files and the registry stand-in (seeded by
// writing its hive file): the adapter table, placing and removing only our
// library, the launch option, the marker and the switch-off after an early exit.
#include "update/dxvk.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "logs/logs.h"
#include "platform/file_use.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "update/dxvk_library.h"
#include "update/game_files.h"
#include "util/json.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using util::Json;

constexpr const char* kVideo = "SYSTEM\\CurrentControlSet\\Control\\Video";

using testsupport::read_whole_file;
using testsupport::write_file;

// A registry value in the form the hive file keeps it: its type name beside its data.
Json multi(std::vector<std::string> v) {
  return Json{{"type", "REG_MULTI_SZ"}, {"data", v}};
}

// Each test gets its own folder with a registry, a log folder and a game folder with an empty bin.
// A test seeds the adapters first, then calls the fix, and judges it by what lies at target() and
// by the exact log lines.
class Dxvk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    fs::create_directories(game_ / "bin");
    logs::reset_for_tests(logs_);
  }
  // Runs while dir_ still exists, so the logger stops using the folder before the fixture's
  // members are destroyed.
  void TearDown() override { logs::reset_for_tests(std::nullopt); }

  // One adapter: its D3D9 driver entries and its Vulkan manifests' texts
  // (nullopt: a manifest path with no file).
  struct Adapter {
    std::vector<std::string> d3d9;
    std::vector<std::optional<std::string>> manifests;
  };
  // Writes the whole hive file anew, so a later call in the same test replaces the adapters of the
  // earlier one. Adapter n gets the key {GUID-n} with its driver values in the subkey 0000, and
  // its manifests are named by their position: the second one of the first adapter is
  // {GUID-0}1.json.
  void seed(const std::vector<Adapter>& adapters) {
    Json hive = Json::object();
    hive[kVideo] = Json::object();
    int n = 0;
    for (const auto& a : adapters) {
      const std::string guid = "{GUID-" + std::to_string(n++) + "}";
      std::vector<std::string> vulkan;
      for (const auto& m : a.manifests) {
        const fs::path p = dir_.path() / "icd" / (guid + std::to_string(vulkan.size()) + ".json");
        if (m) write_file(p, *m);
        vulkan.push_back(p.string());
      }
      hive[std::string(kVideo) + "\\" + guid] = Json::object();
      hive[std::string(kVideo) + "\\" + guid + "\\0000"] =
          Json{{"UserModeDriverNameWow", multi(a.d3d9)}, {"VulkanDriverNameWow", multi(vulkan)}};
    }
    write_file(dir_.path() / "registry" / "HKEY_LOCAL_MACHINE.json", util::to_compact_json(hive));
  }
  // A manifest in which only api_version varies, since that is the field the adapter check turns
  // on.
  static std::string icd(const std::string& version) {
    return R"({"file_format_version":"1.0.0","ICD":{"library_path":"amdvlk32.dll","api_version":")" +
           version + "\"}}";
  }
  // The driver path need not exist on the test machine: the file name amdxn32.dll alone passes the
  // driver test.
  static Adapter amd(const std::string& version) {
    return {{"C:\\Windows\\System32\\amdxn32.dll"}, {icd(version)}};
  }

  // Cuts the 21 characters that stand before the level, so that tests can compare whole lines
  // starting with INFO or WARN. A line of 21 characters or fewer is kept as it is.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(logs_ / "launcher.log");
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.size() > 21 ? line.substr(21) : line);
    return lines;
  }
  fs::path target() const { return game_ / "bin/d3d9.dll"; }
  // Puts our library in place without going through the fix, so no "installed" line appears in the
  // log the test compares later.
  void place_ours() {
    ASSERT_TRUE(fs::copy_file(library_file(), target(), fs::copy_options::overwrite_existing));
  }
  // Decompressed at most once per test and kept outside game_/bin, where it would otherwise be
  // reported as a leftover.
  fs::path library_file() {
    const fs::path p = dir_.path() / "ours.dll";
    if (!fs::exists(p)) write_file(p, *update::decompress_embedded_dxvk());
    return p;
  }

  // Must stay the first member: the three below build their paths from it when they are
  // initialised, and they are destroyed before it.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv registry_{"MAVREN_REGISTRY_DIR", (dir_.path() / "registry").string()};
  fs::path logs_ = dir_.path() / "logs";
  fs::path game_ = dir_.path() / "game";
};

TEST_F(Dxvk, TheEmbeddedLibraryMatchesItsDigest) {
  auto lib = update::decompress_embedded_dxvk();
  ASSERT_TRUE(lib) << lib.error().message;
  EXPECT_GT(lib->size(), 0u);
  EXPECT_EQ(util::sha256_hex(*lib), update::embedded_dxvk_sha256());
  EXPECT_EQ(update::embedded_dxvk_sha256().size(), 64u);
  // A bare header, foreign bytes and empty input must each give an error, not an empty success.
  for (const std::string& damaged : {std::string("BZh9"), std::string("not bzip2 at all"), std::string()})
    EXPECT_FALSE(update::bzip2_decompress(damaged, 1 << 20)) << damaged;
  // A stream that decompresses to more than allowed is refused.
  EXPECT_EQ(update::bzip2_decompress(std::string_view(reinterpret_cast<const char*>(update::DXVK_LIBRARY_BZ2),
                                                      update::DXVK_LIBRARY_BZ2_SIZE),
                                     lib->size() - 1)
                .error()
                .code,
            util::ErrorCode::too_large);
  // The bzip2 signature with block size 9, so the embedded bytes are the compressed stream and not
  // the library itself.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(update::DXVK_LIBRARY_BZ2), 4), "BZh9");
}

// The fix is wanted when one adapter has both an AMD D3D9 driver and a Vulkan manifest of version
// 1.4 or later. Major and minor decide: 1.3.280 is too old despite its high last part, while 2
// passes without any minor.
TEST_F(Dxvk, AdapterTable) {
  struct Case {
    const char* name;
    std::vector<Adapter> adapters;
    bool on;
  };
  // The rows also fix how forgiving the reading is. Blanks and a plus sign around the parts are
  // accepted, so " +1 . 4 " counts as 1.4, and a byte order mark is skipped. A part that is no
  // number, or an api_version that is no string, rules that manifest out without ending the
  // search: a later manifest or adapter can still qualify.
  const std::vector<Case> cases{
      {"1.3.280", {amd("1.3.280")}, false},
      {"1.4.303", {amd("1.4.303")}, true},
      {"2", {amd("2")}, true},
      {"1", {amd("1")}, false},
      {"0.9", {amd("0.9")}, false},
      {"trimmed parts with plus", {amd(" +1 . 4 ")}, true},
      {"unreadable minor", {amd("1.x")}, false},
      {"unreadable major", {amd("x.9")}, false},
      {"BOM", {{{"amdxn32.dll"}, {"\xEF\xBB\xBF" + icd("1.4.303")}}}, true},
      {"api_version not a string", {{{"amdxn32.dll"}, {R"({"ICD":{"api_version":1.4}})"}}}, false},
      {"no ICD", {{{"amdxn32.dll"}, {R"({"api_version":"1.4.0"})"}}}, false},
      {"unreadable manifests then a good adapter",
       {{{"C:\\drivers\\AMDXN32.DLL"}, {std::nullopt, std::string("{not json")}}, amd("1.4.303")},
       true},
      {"a bad manifest then a good one on the same adapter",
       {{{"amdxn32.dll"}, {std::nullopt, icd("1.4.1")}}},
       true},
      {"not AMD", {{{"C:\\Windows\\System32\\nvd3dum.dll"}, {icd("1.4.303")}}}, false},
      {"nothing beside the listed driver",
       {{{(fs::temp_directory_path() / "mavren-no-such-dir" / "other.dll").string()}, {icd("1.4.303")}}},
       false},
      {"no adapters", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.adapters);
    EXPECT_EQ(update::display_adapter_wants_dxvk(), c.on);
  }
  // The D3D9 test also passes when amdxn32.dll sits beside a listed driver.
  write_file(dir_.path() / "drv" / "amdxn32.dll", "");
  // umd32.dll itself is never written; only the amdxn32.dll in the same folder makes this adapter
  // pass.
  seed({{{(dir_.path() / "drv" / "umd32.dll").string()}, {icd("1.4.303")}}});
  EXPECT_TRUE(update::display_adapter_wants_dxvk());
  // No Video key, or a corrupt hive: nothing qualifies.
  write_file(dir_.path() / "registry" / "HKEY_LOCAL_MACHINE.json", "{}");
  // The hive can be read here but lacks the key; the next write makes it unparsable. Both must
  // answer false and not fail.
  EXPECT_FALSE(update::display_adapter_wants_dxvk());
  write_file(dir_.path() / "registry" / "HKEY_LOCAL_MACHINE.json", "{not json");
  EXPECT_FALSE(update::display_adapter_wants_dxvk());
}

TEST_F(Dxvk, LaunchOptions) {
  // The option matches as a whole word in any letter case. Words are also split at wide Unicode
  // blanks: the bytes E3 80 80 are the ideographic space, so the last text holds -x and -NODXVK.
  for (const char* off :
       {"-nodxvk", "-NoDXVK", "-novid -NoDXVK -high", "  -nodxvk\t", "-x\xE3\x80\x80-NODXVK"})
    EXPECT_TRUE(update::launch_options_disable_dxvk(off)) << off;
  // Anything attached to the word makes it another option, even a stray byte that is not valid
  // UTF-8.
  for (const char* on : {"", "-nodxvk=1", "+nodxvk", "-nodxvk-", "nodxvk", "-novid", "-nodxvk\xFF"})
    EXPECT_FALSE(update::launch_options_disable_dxvk(on)) << on;
}

TEST_F(Dxvk, PlacesOnceAndRemovesOnlyOurs) {
  seed({amd("1.4.303")});
  // An unrelated option leaves the fix on, so the library is installed here.
  update::apply_dxvk_fix(game_, "-novid");
  EXPECT_EQ(update::sha256_file(target()), std::string(update::embedded_dxvk_sha256()));
  update::apply_dxvk_fix(game_, "");  // already in place: nothing, no line
  update::apply_dxvk_fix(game_, "-high -NoDXVK");
  EXPECT_FALSE(fs::exists(target()));
  // Three calls but two lines, which shows that the middle call neither wrote the file again nor
  // logged.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"INFO installed DXVK in place of the AMD D3D9 driver",
                                                   "INFO removed DXVK"}));
  // The folder must be empty now; a temporary file from the install or the removal would show up
  // here.
  for (const auto& e : fs::directory_iterator(game_ / "bin")) ADD_FAILURE() << "left behind: " << e.path();

  // A d3d9.dll we did not place stays, fix on or off, without a line.
  write_file(target(), "someone else's d3d9");
  update::apply_dxvk_fix(game_, "");
  update::apply_dxvk_fix(game_, "-nodxvk");
  EXPECT_EQ(read_whole_file(target()), "someone else's d3d9");
  // False because the library at the target is not ours: the early exit cannot be blamed on it, so
  // no marker is written and the fix stays available.
  EXPECT_FALSE(update::disable_dxvk_after_early_exit(game_));
  EXPECT_FALSE(fs::exists(logs_ / "dxvk-failed"));
  EXPECT_EQ(log_lines().size(), 2u);

  // The driver no longer qualifies: ours goes.
  place_ours();
  // Only the adapter changes; the launch options still allow the fix. The removal therefore comes
  // from the adapter check.
  seed({amd("1.3.280")});
  update::apply_dxvk_fix(game_, "");
  EXPECT_FALSE(fs::exists(target()));
}

// Takes this thread's power to read past file permissions away (root has it)
// until it goes: capabilities are per thread, the rest of the test keeps them.
class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    // If the capabilities cannot be read, active_ stays false and the destructor leaves the thread
    // alone.
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface splits the 64 capability bits over two structs. Both bits cleared
    // below are under 32, so they lie in the first.
    __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
    // Only the effective set loses the bits. They stay in the permitted set, and that is what lets
    // the destructor raise them again.
    dropped[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~NoPermissionOverride() {
    if (active_) (void)syscall(SYS_capset, &header_, saved_);
  }
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

 private:
  // Process id 0 means the calling thread, so the guard has to be created on the thread that runs
  // the fix.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// An item at the target that gives no digest is the player's, not ours: it is
// never replaced, at this start or any later one, and the log says why.
TEST_F(Dxvk, ATargetThatCannotBeReadIsNeverReplaced) {
  seed({amd("1.4.303")});
  const std::string why =
      "WARN DXVK could not be updated: bin/d3d9.dll is there but cannot be read, so it stays as it is ";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"mode 000",
       [](const fs::path& t) {
         // The length serves as a fingerprint: the test compares it with 60 later, without having
         // to open the file.
         write_file(t, std::string(60, 'f'));
         fs::permissions(t, fs::perms::none);
       },
       "(Permission denied (os error 13))"},
      {"a FIFO", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); },
       "(it is no regular file)"},
      {"a folder", [](const fs::path& t) { fs::create_directory(t); }, "(it is no regular file)"},
      {"a broken link", [](const fs::path& t) { fs::create_symlink("elsewhere.dll", t); },
       "(No such file or directory (os error 2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty log, so the two lines expected below are its own.
    fs::remove_all(logs_ / "launcher.log");
    logs::reset_for_tests(logs_);
    c.make(target());
    // Does not follow links, so the broken link is seen as a link and not as a missing file.
    const auto before = fs::symlink_status(target());
    {
      // Lives only for the two calls, so the checks and the clean-up after the block have the
      // thread's full rights again.
      NoPermissionOverride unprivileged;
      // Without this check a root run that kept its rights would test the wrong thing. The type is
      // asked first because opening the FIFO for reading would block until a writer came.
      if (fs::is_regular_file(fs::symlink_status(target())) && std::ifstream(target()).good())
        ADD_FAILURE() << "the mode-000 file can still be read here";
      update::apply_dxvk_fix(game_, "");
      // The second call stands for a later start: it must decide the same and log the same line
      // again.
      update::apply_dxvk_fix(game_, "");
    }
    EXPECT_EQ(fs::symlink_status(target()).type(), before.type());
    EXPECT_EQ(fs::symlink_status(target()).permissions(), before.permissions());
    if (fs::is_regular_file(fs::symlink_status(target()))) {
      EXPECT_EQ(fs::file_size(target()), 60u);
    }
    EXPECT_EQ(log_lines(), (std::vector<std::string>{why + c.reason, why + c.reason}));
    for (const auto& e : fs::directory_iterator(game_ / "bin"))
      if (e.path() != target()) ADD_FAILURE() << "left behind: " << e.path();
    // Frees the name for the next case. Deleting needs rights on the folder only, so the mode-000
    // file goes too.
    fs::remove_all(target());
  }
}

TEST_F(Dxvk, WithoutABinFolderTheWriteFailsWithTheSystemsText) {
  seed({amd("1.4.303")});
  // Works because the folder is still empty; remove does not delete a folder with content.
  fs::remove(game_ / "bin");
  update::apply_dxvk_fix(game_, "");
  // The fix must not create the folder itself: a game folder without bin is reported, not
  // repaired.
  EXPECT_FALSE(fs::exists(game_ / "bin"));
  EXPECT_EQ(log_lines(), std::vector<std::string>{
                             "WARN DXVK could not be updated: No such file or directory (os error 2)"});
}

TEST_F(Dxvk, TheMarkerKeepsTheFixOff) {
  seed({amd("1.4.303")});
  place_ours();
  fs::create_directories(logs_ / "dxvk-failed");  // anything under that name counts
  // The adapter qualifies and no option is set, so only the marker can be the reason for the
  // removal.
  update::apply_dxvk_fix(game_, "");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"INFO removed DXVK"});
}

TEST_F(Dxvk, AnEarlyExitSwitchesTheFixOffForGood) {
  seed({amd("1.4.303")});
  place_ours();
  // True means that our library was in place when the game closed, whether or not the later steps
  // work.
  EXPECT_TRUE(update::disable_dxvk_after_early_exit(game_));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(fs::is_regular_file(logs_ / "dxvk-failed"));
  // The marker is empty, as its mere existence switches the fix off.
  EXPECT_EQ(fs::file_size(logs_ / "dxvk-failed"), 0u);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "INFO removed DXVK",
                "WARN the game closed right after starting with DXVK, so DXVK stays off on this PC"}));
  // The adapter still qualifies, so this call would install the library again if the marker were
  // not read.
  update::apply_dxvk_fix(game_, "");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(update::disable_dxvk_after_early_exit(game_));  // nothing in place now
}

TEST_F(Dxvk, OurLibraryInUseStaysWithTheSystemsText) {
  seed({amd("1.4.303")});
  place_ours();
  // Held until the test ends, so the removal below meets a busy file.
  auto held = platform::use_file(target());  // as the game holds it
  ASSERT_TRUE(held);
  EXPECT_TRUE(update::disable_dxvk_after_early_exit(game_));  // also when the removal failed
  EXPECT_TRUE(fs::exists(target()));
  // The marker is written although the library could not be removed, so a later start knows to
  // keep the fix off.
  EXPECT_TRUE(fs::exists(logs_ / "dxvk-failed"));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "WARN DXVK could not be updated: Device or resource busy (os error 16)",
                "WARN the game closed right after starting with DXVK, so DXVK stays off on this PC"}));
}

TEST_F(Dxvk, WithoutALogFolderNoMarkerIsReadOrWritten) {
  logs::reset_for_tests(std::nullopt);
  // The marker lives in the log folder, so without one there is no path for it.
  EXPECT_FALSE(update::dxvk_failed_marker_path());
  seed({amd("1.4.303")});
  update::apply_dxvk_fix(game_, "");
  EXPECT_EQ(update::sha256_file(target()), std::string(update::embedded_dxvk_sha256()));
  // Still reports the switch-off and removes the library, although nothing can be remembered for
  // the next start.
  EXPECT_TRUE(update::disable_dxvk_after_early_exit(game_));
  EXPECT_FALSE(fs::exists(target()));
  // With no log file the warning can only be found among the ones kept in memory, the newest at
  // the back.
  const auto kept = logs::kept_warnings();
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept.back().find("the game closed right after starting with DXVK"), std::string::npos);
  EXPECT_FALSE(fs::exists(logs_ / "dxvk-failed"));
}

TEST_F(Dxvk, RegistryStrings) {
  Json hive = Json::object();
  hive["K"] = Json{{"multi", multi({"a", "", "b"})},
                   {"trailing", multi({"a", ""})},
                   {"empty", multi({})},
                   {"sz", Json{{"type", "REG_SZ"}, {"data", "C:\\x.dll"}}},
                   {"expand", Json{{"type", "REG_EXPAND_SZ"}, {"data", "%SystemRoot%\\x.dll"}}},
                   {"dword", Json{{"type", "REG_DWORD"}, {"data", 1}}}};
  write_file(dir_.path() / "registry" / "HKEY_LOCAL_MACHINE.json", util::to_compact_json(hive));
  auto key = platform::RegistryKey::open(platform::Hive::LocalMachine, "K", false);
  ASSERT_TRUE(key);
  using V = std::vector<std::string>;
  // An empty string between others is kept, while one at the end is dropped, as the next check
  // shows.
  EXPECT_EQ(update::read_registry_strings(*key, "multi"), (V{"a", "", "b"}));
  EXPECT_EQ(update::read_registry_strings(*key, "trailing"), (V{"a"}));
  // A list without strings reads as one empty string, unlike a value that is missing or of another
  // type, which gives no strings at all.
  EXPECT_EQ(update::read_registry_strings(*key, "empty"), (V{""}));
  EXPECT_EQ(update::read_registry_strings(*key, "sz"), (V{"C:\\x.dll"}));
  // The variable is handed back as written; nothing expands it.
  EXPECT_EQ(update::read_registry_strings(*key, "expand"), (V{"%SystemRoot%\\x.dll"}));
  EXPECT_EQ(update::read_registry_strings(*key, "dword"), V{});
  EXPECT_EQ(update::read_registry_strings(*key, "missing"), V{});
}

}  // namespace
