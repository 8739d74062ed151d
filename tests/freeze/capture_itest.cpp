// Captures of the real 32-bit frozen test game: the dump read back with our
// own reader, the metadata, the report lines, the dump profile chosen from
// the free space and the estimate, and (when installed) lldb's view.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "framework/clock.h"
#include "freeze/collection.h"
#include "support/frozen_game.h"
#include "support/minidump_reader.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using freeze::collection::SortedJson;
using testsupport::FrozenGame;

// Both constants are 64-bit, so products such as 100 * kGiB (107,374,182,400) do not wrap.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Directory iteration has no fixed order; sorting makes the answers of file_ending repeatable. A
// folder that does not exist throws here.
std::vector<fs::path> files_of(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Answers the first match in path order, or nothing, so a case can also check that a kind of file
// is absent.
std::optional<fs::path> file_ending(const fs::path& folder, std::string_view suffix) {
  for (const auto& f : files_of(folder))
    if (f.filename().string().ends_with(suffix)) return f;
  return std::nullopt;
}

// Runs `command` through the shell; answers its output (stderr too) and its
// wait status.
std::pair<std::string, int> run_command(const std::string& command) {
  // Reads in pieces of 4096 bytes and stops keeping output at 65,536 bytes, which is sixteen full
  // reads; a further piece is dropped.
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"popen failed", -1};
  std::array<char, 4096> buffer{};
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0 && out.size() < 65536)
    out.append(buffer.data(), got);
  // pclose waits for the command and answers the raw wait status, not the exit code: exit code 1
  // reads as 256, while 0 still means a normal exit with code 0.
  return {out, ::pclose(pipe)};
}

// Single quotes keep the shell from splitting or expanding the path. The path itself must hold no
// single quote.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Why this machine runs no 32-bit Linux program (no IA-32 emulation in the
// kernel, no 32-bit loader and C library), empty when it does: the 32-bit
// game's probe must print its line. Asked once per test program.
const std::string& no_32bit() {
  static const std::string why = [] {
    const fs::path game = testsupport::frozen_game_binary(32);
    if (!fs::exists(game)) return std::string();  // not built: the case fails on it
    const auto [out, status] = run_command(quoted(game) + " --probe");
    // The comparison is exact and stderr is mixed into the output, so a probe that prints its line
    // along with a loader warning counts as not running.
    if (status == 0 && out == "bits 32\n") return std::string();
    // Shortens the answer to 300 bytes and then strips trailing white space, so that the skip
    // message stays on one readable line. The cast matters because isspace is undefined for
    // negative char values.
    std::string said = out.substr(0, 300);
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
    return "the 32-bit probe answered \"" + said + "\" (wait status " + std::to_string(status) + ")";
  }();
  return why;
}

// Where lldb runs here, empty when none does: `lldb --version` must name it.
const std::string& lldb_program() {
  static const std::string found = [] {
    // Tried in this order. A file that exists but does not name itself, such as one with missing
    // libraries, falls through to the next name.
    for (const char* name : {"/usr/bin/lldb", "/usr/bin/lldb-14"}) {
      if (!fs::exists(name)) continue;
      const auto [out, status] = run_command(std::string(name) + " --version");
      if (status == 0 && out.find("lldb version") != std::string::npos) return std::string(name);
    }
    return std::string();
  }();
  return found;
}

// A macro rather than a function, because ASSERT_TRUE only returns from the function it stands in:
// inside a helper the test would carry on with a game that never started.
#define START_OR_FAIL(game) \
  ASSERT_TRUE((game).ready()) << "the frozen test game did not start: " << (game).start_error()

// The parameter is the game's bitness, 32 or 64. Each case gets its own log folder, a small fake
// registry and a CaptureSystem that starts from the real one. A case swaps single hooks of system_
// or sets free_ first, then calls capture() and checks the returned lines and the files in logs_.
class FreezeCapture : public ::testing::TestWithParam<int> {
 protected:
  // A skip in here returns from SetUp at once, and gtest then leaves out the test body, so the
  // members set further down are never used half prepared.
  void SetUp() override {
    // The 64-bit game always runs.
    if (GetParam() == 32 && !no_32bit().empty())
      GTEST_SKIP() << "this machine runs no 32-bit program: " << no_32bit();
    logs_ = temp_.path() / "logs";
    fs::create_directories(logs_);
    // Starts wider than the 0700 that the full capture checks for afterwards, which proves that
    // the capture narrows the folder itself.
    fs::permissions(logs_, fs::perms(0755));
    fs::create_directories(temp_.path() / "registry");
    // Adapters A and B are identical and must be reported once. C has no driver version and a
    // description in two strings, which must come out joined by a line break. The temporary stream
    // closes at the end of this statement, so the file is complete before a capture reads it.
    std::ofstream(temp_.path() / "registry" / "HKEY_LOCAL_MACHINE.json") << R"({
      "SYSTEM\\CurrentControlSet\\Control\\Video": {},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{A}": {},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{A}\\0000": {
        "DriverDesc": {"type": "REG_SZ", "data": "Test GPU"},
        "DriverVersion": {"type": "REG_SZ", "data": "31.0.1"},
        "DriverDate": {"type": "REG_SZ", "data": "1-2-2024"}},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{B}": {},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{B}\\0000": {
        "DriverDesc": {"type": "REG_SZ", "data": "Test GPU"},
        "DriverVersion": {"type": "REG_SZ", "data": "31.0.1"},
        "DriverDate": {"type": "REG_SZ", "data": "1-2-2024"}},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{C}": {},
      "SYSTEM\\CurrentControlSet\\Control\\Video\\{C}\\0000": {
        "DriverDesc": {"type": "REG_MULTI_SZ", "data": ["Second", "GPU"]}}})";
    system_ = freeze::collection::system_capture();
    system_.clock = framework::manual_clock();
    free_ = 100 * kGiB;
    // Reads free_ at the time of the call, so a case can change the free space between captures
    // without setting the hook again.
    system_.free_disk_bytes = [this](const fs::path&) { return free_; };
  }

  // The hang lasts 13.4 s, yet the report line and the metadata must both say 13: only whole
  // seconds are given.
  std::vector<std::string> capture(const FrozenGame& game, bool initial) {
    return freeze::collection::collect_game_freeze(game.pid(), game.main_thread(), 13s + 400ms, logs_,
                                                   initial, system_);
  }

  bool wide() const { return GetParam() == 64; }

  // Without a metadata file this is a JSON null, which a case can tell apart with is_object().
  SortedJson metadata() {
    auto file = file_ending(logs_, ".json");
    if (!file) return nullptr;
    return SortedJson::parse(testsupport::read_whole_file(*file));
  }

  // Must stay declared before registry_, whose initialiser uses this path: members are built in
  // order of declaration and destroyed in reverse.
  testsupport::TempDir temp_;
  testsupport::ScopedEnv registry_{"MAVREN_REGISTRY_DIR", (temp_.path() / "registry").string()};
  fs::path logs_;
  freeze::collection::CaptureSystem system_;
  // Empty stands for free space that could not be determined, which is not the same as 0 bytes
  // free.
  std::optional<uint64_t> free_;
};

// Takes an initial sample with 100 GiB free and the system's own estimate, which must give a
// full-memory dump. The same capture is then checked from four sides: report lines, files on disk,
// metadata, and the dump read back. The game has to live until the end, as its thread ids and
// addresses are the expected values.
TEST_P(FreezeCapture, FullCaptureReadsBackWithEveryStreamInBounds) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  const auto lines = capture(game, true);
  ASSERT_FALSE(lines.empty());

  // Report lines: the main thread, the other threads, the adapters, the dump.
  const std::string main_line = "game froze for 13 s: main thread " + std::to_string(game.main_thread());
  if (wide()) {
    // A 64-bit thread has no WOW64 context: the entries carry the error.
    EXPECT_EQ(
        lines[0],
        main_line + " context unavailable: Some(\"Wow64GetThreadContext: Invalid argument (os error 22)\")");
  } else {
    EXPECT_TRUE(lines[0].starts_with(main_line + " at ")) << lines[0];
    // The other threads may be spread over several report lines, so those are joined before the
    // search. The main thread has its own line and must not appear again among them.
    std::string threads_text;
    for (const auto& l : lines)
      if (l.starts_with("game threads: ")) threads_text += l;
    for (uint32_t w : game.workers())
      EXPECT_NE(threads_text.find(std::to_string(w) + " at "), std::string::npos);
    EXPECT_EQ(threads_text.find(std::to_string(game.main_thread()) + " at "), std::string::npos);
  }
  // The report ends with the adapters and then the dump line, so the two entries before the last
  // are the graphics. Three registry entries give two lines because A and B are equal.
  const std::vector<std::string> graphics(lines.end() - 3, lines.end() - 1);
  EXPECT_EQ(graphics, (std::vector<std::string>{"game freeze graphics: Test GPU driver 31.0.1",
                                                "game freeze graphics: Second\nGPU driver unknown"}));
  const std::string& saved = lines.back();
  EXPECT_TRUE(saved.starts_with("game freeze dump saved as game-freeze-")) << saved;
  EXPECT_NE(saved.find("-p" + std::to_string(game.pid()) + "-initial.dmp (full memory, "), std::string::npos)
      << saved;
  EXPECT_TRUE(saved.ends_with(" MiB); context stream 0x43535201")) << saved;

  // Files: the dump and its metadata, for the owner alone; no partial file.
  auto dump_file = file_ending(logs_, ".dmp");
  auto json_file = file_ending(logs_, ".json");
  ASSERT_TRUE(dump_file && json_file);
  EXPECT_FALSE(file_ending(logs_, ".partial"));
  // The count catches leftovers of any other name, which the search for partial files would miss.
  EXPECT_EQ(files_of(logs_).size(), 2u);
  struct stat st {};
  // The mask keeps the permission bits alone; st_mode also holds the file type.
  ASSERT_EQ(::stat(dump_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(json_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The metadata: keys in ascending byte order, 21 of them.
  const std::string json_text = testsupport::read_whole_file(*json_file);
  // util::Json keeps the keys in the order of the text, so the sorting check below sees the order
  // in the file itself.
  const util::Json ordered = util::Json::parse(json_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "automaticMemoryUpload");
  EXPECT_EQ(keys.back(), "threads");
  EXPECT_EQ(json_text.back(), '}');
  const SortedJson meta = SortedJson::parse(json_text);
  EXPECT_EQ(meta["dumpProfile"], "full-memory");
  EXPECT_EQ(meta["errors"], SortedJson::array());
  EXPECT_EQ(meta["sample"], "initial");
  EXPECT_EQ(meta["hungSeconds"], 13);
  EXPECT_EQ(meta["processId"], game.pid());
  EXPECT_EQ(meta["launcherVersion"], "0.3.21");
  EXPECT_EQ(meta["contextArchitecture"], "wow64-x86");
  EXPECT_EQ(meta["handleDataRequested"], true);
  // Error 95 is Linux's "operation not supported". The failure stays inside this entry: the
  // general error list checked above is still empty.
  EXPECT_EQ(meta["mainWaitChain"], (SortedJson{{"error", "Operation not supported (os error 95)"}}));
  EXPECT_EQ(meta["graphicsAdapters"].size(), 2u);
  // The third registry entry has no DriverVersion. The metadata says null where the report line
  // says "unknown".
  EXPECT_EQ(meta["graphicsAdapters"][1]["driverVersion"], nullptr);
  EXPECT_EQ(meta["dumpBytes"], fs::file_size(*dump_file));

  // Thread entries: the main thread first, with its context and a stack scan
  // that finds the calls of its chain.
  const SortedJson& threads = meta["threads"];
  // The main thread and three workers. Only the place of the first entry is fixed; the ids are
  // compared as a set further down.
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0]["id"], game.main_thread());
  std::set<uint32_t> listed;
  for (const auto& t : threads) listed.insert(t["id"].get<uint32_t>());
  if (wide()) {
    // Comparing the whole object also proves that a failed context read leaves no registers, stack
    // sample or other half-filled keys behind.
    EXPECT_EQ(threads[0], (SortedJson{{"error", "Wow64GetThreadContext: Invalid argument (os error 22)"},
                                      {"id", game.main_thread()}}));
    EXPECT_EQ(meta["modules"], SortedJson::array());  // nothing of a 64-bit program lies below 4 GiB
  } else {
    EXPECT_EQ(threads[0]["main"], true);
    // The 32-bit context is 716 bytes, the size also expected in the dump. Base64 turns each
    // started group of 3 bytes into 4 characters: 239 groups make 956.
    EXPECT_EQ(threads[0]["contextBase64"].get<std::string>().size(), 956u);
    // Whole pieces from the stack pointer (low two bits cleared) upward: the
    // sample ends on a page boundary, more than 256 KiB is never taken.
    const uint64_t stack_start = threads[0]["registers"]["esp"].get<uint64_t>() & ~uint64_t{3};
    const uint64_t stack_bytes = threads[0]["stackBytesSampled"].get<uint64_t>();
    EXPECT_GT(stack_bytes, 0u);
    EXPECT_EQ((stack_start + stack_bytes) % 4096, 0u) << stack_start << " + " << stack_bytes;
    EXPECT_LT(stack_bytes, 256u * 1024 + 4096);
    // Zero stands for "module not found". Without the assertion below, the candidates' offsets
    // would be added to nothing and the call checks would fail with a misleading message.
    uint64_t game_base = 0;
    for (const auto& m : meta["modules"])
      if (m["name"] == "freeze-game") game_base = m["base"];
    ASSERT_NE(game_base, 0u);
    // Turns a candidate's module offset into an address and looks for it in the 0x100 bytes after
    // the function's start. With a base of 0x56555000, "freeze-game+0x1234" is 0x56556234, which
    // fits a function starting at 0x56556200. The prefix is 14 characters, hence substr(14). The
    // start itself does not count, since a return address lies behind a call.
    auto has_call_from = [&](const SortedJson& candidates, const std::string& function) {
      const uint64_t start = game.chain(function);
      for (const auto& c : candidates) {
        const std::string text = c;
        if (!text.starts_with("freeze-game+0x")) continue;
        const uint64_t at = game_base + std::stoull(text.substr(14), nullptr, 16);
        if (at > start && at < start + 0x100) return true;
      }
      return false;
    };
    EXPECT_TRUE(has_call_from(threads[0]["stackScanCandidates"], "main_inner")) << threads[0].dump();
    EXPECT_TRUE(has_call_from(threads[0]["stackScanCandidates"], "main_outer")) << threads[0].dump();
    // The workers' order is not fixed, so the main thread is left out by its id and not by its
    // place.
    for (const auto& t : threads) {
      if (t["id"] == game.main_thread()) continue;
      EXPECT_EQ(t["main"], false);
      EXPECT_TRUE(has_call_from(t["stackScanCandidates"], "worker_inner")) << t.dump();
    }
  }

  // The dump, read back by our own reader.
  auto parsed = testsupport::read_minidump(*dump_file);
  ASSERT_TRUE(parsed.dump) << parsed.fault;
  const testsupport::Minidump& dump = *parsed.dump;
  std::set<uint32_t> dumped;
  for (const auto& t : dump.threads) {
    dumped.insert(t.id);
    // The sizes of the x64 and the x86 thread context records. A dump of a 32-bit game must hold
    // the x86 one, although the test itself may be a 64-bit program.
    EXPECT_EQ(t.context.size(), wide() ? 1232u : 716u);
    EXPECT_FALSE(t.stack.empty());
  }
  // The game's own list is the reference for three separate ones: the metadata's threads, the
  // dump's thread list and its thread info stream. Sets are compared because the order may differ.
  std::set<uint32_t> expected(game.workers().begin(), game.workers().end());
  expected.insert(game.main_thread());
  EXPECT_EQ(dumped, expected);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(std::set<uint32_t>(dump.thread_info_ids.begin(), dump.thread_info_ids.end()), expected);
  EXPECT_TRUE(dump.memory64);
  // Processor codes of the minidump format: 9 is AMD64, 0 is 32-bit Intel.
  EXPECT_EQ(dump.processor_architecture, wide() ? 9 : 0);
  EXPECT_EQ(dump.misc_process_id, game.pid());
  EXPECT_GT(dump.memory_info_entries, 0u);
  EXPECT_GT(dump.handles, 0u);
  // The 0x4 bit asks for handle data. It is written apart because a game opened without the right
  // to duplicate handles gets the same value without it.
  EXPECT_EQ(dump.flags, 0xA1922u | 0x4u);
  bool has_game_module = false;
  for (const auto& m : dump.modules)
    has_game_module |= m.name.ends_with(wide() ? "/freeze-game64" : "/freeze-game");
  EXPECT_TRUE(has_game_module);
  // Reads by the game's address through the dump's memory ranges, so a wrong range or file offset
  // shows up as wrong bytes.
  auto pattern = dump.read(game.pattern_address(), game.pattern_size());
  ASSERT_TRUE(pattern) << "the pattern's memory is not in the dump";
  // Asserts instead of expecting, so that a shifted range reports its first wrong byte and not one
  // failure for each byte.
  for (size_t i = 0; i < pattern->size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>((*pattern)[i]), FrozenGame::pattern_byte(i)) << "at " << i;
  // No environment stream: the only stream of our own is the metadata.
  ASSERT_EQ(dump.user_streams.size(), 1u);
  ASSERT_TRUE(dump.user_streams.contains(0x43535201));
  SortedJson in_dump = SortedJson::parse(dump.user_streams.at(0x43535201));
  // The stream is part of the dump and cannot state the dump's final size, so dumpBytes exists
  // only in the file beside it; collectionMs is left out likewise. Everything else must agree.
  SortedJson expected_stream = meta;
  expected_stream.erase("collectionMs");
  expected_stream.erase("dumpBytes");
  EXPECT_EQ(in_dump, expected_stream);
  // Stricter than the comparison before it: the text must also match byte for byte, including key
  // order and spacing.
  EXPECT_EQ(dump.user_streams.at(0x43535201), expected_stream.dump());
}

// lldb, a debugger a player's helper might open the dump with, lists its
// threads and modules too.
TEST_P(FreezeCapture, LldbReadsTheDump) {
  if (lldb_program().empty()) GTEST_SKIP() << "no lldb runs here (/usr/bin/lldb, /usr/bin/lldb-14)";
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  ASSERT_FALSE(capture(game, true).empty());
  const auto dump_file = file_ending(logs_, ".dmp");
  ASSERT_TRUE(dump_file);
  // With --batch lldb runs the two commands after loading the dump and then exits, where it would
  // otherwise wait at its prompt.
  const auto [text, status] =
      run_command(lldb_program() + " --batch -c " + quoted(*dump_file) + " -o 'thread list' -o 'image list'");
  ASSERT_EQ(status, 0) << text;
  std::set<uint32_t> expected(game.workers().begin(), game.workers().end());
  expected.insert(game.main_thread());
  for (uint32_t tid : expected)
    EXPECT_NE(text.find("tid = " + std::to_string(tid)), std::string::npos) << text;
  EXPECT_NE(text.find("freeze-game"), std::string::npos) << text;
}

// The limits, each tried at its edge. Unknown free space or less than 576 MiB gives no dump at
// all. An initial sample falls back to focused memory when the estimate reaches 4160 MiB, or when
// the free space is no more than the estimate plus 512 MiB. A follow-up is focused from the start
// and so reports no error.
TEST_P(FreezeCapture, FreeSpaceAndEstimateChooseTheProfile) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  const std::string downgrade =
      "full memory exceeds available disk or capture size budget; using focused memory with explicit x86 "
      "stacks";
  struct Case {
    const char* name;
    bool initial;
    std::optional<uint64_t> free;
    uint64_t estimate;
    const char* profile;
    std::vector<std::string> errors;
  };
  // 576 MiB is 603,979,776 bytes and 4160 MiB is 4,362,076,160 bytes. In the fifth case 1.5 GiB
  // free equals 1 GiB plus 512 MiB exactly, and equality is not enough for full memory.
  const std::vector<Case> cases = {
      {"unknown free space",
       true,
       std::nullopt,
       10 * kMiB,
       "metadata-only",
       {"insufficient verified free disk space for a memory dump"}},
      {"one byte under 576 MiB",
       true,
       603'979'775,
       10 * kMiB,
       "metadata-only",
       {"insufficient verified free disk space for a memory dump"}},
      {"exactly 576 MiB", true, 603'979'776, 4'362'076'160, "focused", {downgrade}},
      {"estimate at 4160 MiB", true, 100 * kGiB, 4'362'076'160, "focused", {downgrade}},
      {"free equal to estimate plus 512 MiB", true, kGiB + 512 * kMiB, kGiB, "focused", {downgrade}},
      {"follow-up", false, 100 * kGiB, 10 * kMiB, "focused", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts with an empty folder; otherwise the file searches and counts below could
    // meet the files of the round before.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    free_ = c.free;
    // Holds a reference to this round's case, which is enough because the next round sets the hook
    // anew before it captures.
    system_.estimate_readable_bytes = [&c](const platform::ProcessHandle&) { return c.estimate; };
    const auto lines = capture(game, c.initial);
    const SortedJson meta = metadata();
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta["dumpProfile"], c.profile);
    // An empty vector becomes an empty array, so "no errors" must be written as [] and not as
    // null.
    EXPECT_EQ(meta["errors"], SortedJson(c.errors));
    EXPECT_EQ(meta["estimatedReadableBytes"], c.estimate);
    // Both branches are wrapped because the conditional operator needs one common type. Unknown
    // space must appear as null, not as 0.
    EXPECT_EQ(meta["freeDiskBytesBefore"], c.free ? SortedJson(*c.free) : SortedJson(nullptr));
    EXPECT_EQ(meta["sample"], c.initial ? "initial" : "follow-up");
    auto json_file = file_ending(logs_, ".json");
    // The spelling differs on purpose of the check: "follow-up" in the metadata, "followup" in the
    // file name.
    EXPECT_TRUE(json_file->filename().string().ends_with(c.initial ? "-initial.json" : "-followup.json"));
    if (std::string_view(c.profile) == "metadata-only") {
      EXPECT_EQ(meta.size(), 19u);
      EXPECT_EQ(
          lines.back(),
          "game freeze dump skipped: not enough verified free disk space; 32-bit contexts saved in metadata");
      EXPECT_EQ(files_of(logs_).size(), 1u);
    } else {
      EXPECT_EQ(meta.size(), 21u);
      EXPECT_NE(lines.back().find("(focused memory, "), std::string::npos) << lines.back();
      auto parsed = testsupport::read_minidump(*file_ending(logs_, ".dmp"));
      ASSERT_TRUE(parsed.dump) << parsed.fault;
      // Only the full-memory dump uses the 64-bit memory list, so its absence confirms that the
      // focused profile was really written.
      EXPECT_FALSE(parsed.dump->memory64);
      EXPECT_EQ(parsed.dump->threads.size(), 4u);
      // The focused dump holds the stacks and the memory they point to: the pattern's first bytes.
      auto start = parsed.dump->read(game.pattern_address(), 64);
      ASSERT_TRUE(start);
      for (size_t i = 0; i < start->size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>((*start)[i]), FrozenGame::pattern_byte(i));
      for (const auto& t : parsed.dump->threads) EXPECT_FALSE(t.stack.empty()) << t.id;
    }
  }
}

TEST_P(FreezeCapture, AFailedFullDumpIsRetriedFocused) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  // 10 MiB against 100 GiB free selects full memory, so the first write is certain to be the one
  // that the hook refuses.
  system_.estimate_readable_bytes = [](const platform::ProcessHandle&) { return 10 * kMiB; };
  for (bool focused_fails : {false, true}) {
    SCOPED_TRACE(focused_fails ? "both fail" : "the retry succeeds");
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    // Refuses every full-memory write, and the focused one as well in the second round; other
    // writes go to the real writer. The message depends on the type asked for, so the error list
    // shows which attempt came first. The type is tested by bit because it carries other flags
    // too.
    system_.write_dump = [focused_fails](const platform::ProcessHandle& p, uint32_t pid,
                                         platform::PrivateFile& f, uint32_t type,
                                         std::span<const platform::MinidumpUserStream> s,
                                         platform::MinidumpCallback cb, void* param) -> util::Result<void> {
      if ((type & platform::MiniDumpWithFullMemory) || focused_fails)
        return util::fail(util::ErrorCode::io,
                          (type & platform::MiniDumpWithFullMemory) ? "first" : "second");
      return platform::write_minidump(p, pid, f, type, s, cb, param);
    };
    const auto lines = capture(game, true);
    const SortedJson meta = metadata();
    EXPECT_EQ(meta["dumpProfile"], "focused");
    if (!focused_fails) {
      EXPECT_EQ(meta["errors"], SortedJson::array({"MiniDumpWriteDump: first"}));
      EXPECT_NE(lines.back().find("(focused memory, "), std::string::npos) << lines.back();
      auto parsed = testsupport::read_minidump(*file_ending(logs_, ".dmp"));
      ASSERT_TRUE(parsed.dump) << parsed.fault;
      // The stream inside the dump must be built again for the retry: it already names the focused
      // profile and the failure that led to it.
      const SortedJson stream = SortedJson::parse(parsed.dump->user_streams.at(0x43535201));
      EXPECT_EQ(stream["dumpProfile"], "focused");
      EXPECT_EQ(stream["errors"], SortedJson::array({"MiniDumpWriteDump: first"}));
    } else {
      EXPECT_EQ(meta["errors"], SortedJson::array({"MiniDumpWriteDump: first", "MiniDumpWriteDump: second"}));
      // Without a dump there is no size to give, but the time taken is still recorded. The profile
      // stays "focused", the last one tried.
      EXPECT_FALSE(meta.contains("dumpBytes"));
      EXPECT_TRUE(meta.contains("collectionMs"));
      EXPECT_EQ(lines.back(),
                "game freeze dump failed: MiniDumpWriteDump: second; 32-bit contexts saved in metadata");
      EXPECT_EQ(files_of(logs_).size(), 1u);  // the metadata alone
    }
  }
}

// The state letters of the process's threads ("t": stopped by a tracer).
std::string thread_states(uint32_t pid) {
  // A stat line reads like "812 (game) S 1". The name may itself hold spaces or brackets, so the
  // last closing bracket is the anchor: here it is at index 9 and the state letter at 11.
  std::string states;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string stat = testsupport::read_whole_file(task.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) states += stat[close + 2];
  }
  return states;
}

TEST_P(FreezeCapture, AGameOpenedWithoutHandleDuplicationGetsADumpWithoutHandleData) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  std::vector<uint32_t> asked;
  // Refuses any request that includes handle duplication and passes the others on. The capture
  // must then ask again without that right: 0x450 less 0x40 is 0x410.
  system_.open_process = [&asked](uint32_t pid, uint32_t access) -> util::Result<platform::ProcessHandle> {
    asked.push_back(access);
    if (access & platform::PROCESS_DUP_HANDLE) return util::fail(util::ErrorCode::io, "Access is denied.");
    return platform::ProcessHandle::open(pid, access);
  };
  uint32_t type_asked = 0;
  // Notes the dump type and then writes for real, so the type asked for can be compared with the
  // flags found in the file.
  system_.write_dump = [&type_asked](const platform::ProcessHandle& p, uint32_t pid, platform::PrivateFile& f,
                                     uint32_t type, std::span<const platform::MinidumpUserStream> s,
                                     platform::MinidumpCallback cb, void* param) {
    type_asked = type;
    return platform::write_minidump(p, pid, f, type, s, cb, param);
  };
  const auto lines = capture(game, true);
  EXPECT_EQ(asked, (std::vector<uint32_t>{0x450, 0x410}));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("game freeze dump saved as ")) << lines.back();
  const SortedJson meta = metadata();
  // Going on without handle data is recorded in this field alone. It is no error, so the list
  // checked next stays empty.
  EXPECT_EQ(meta["handleDataRequested"], false);
  EXPECT_EQ(meta["errors"], SortedJson::array());
  EXPECT_EQ(type_asked, 0xA1922u);
  auto parsed = testsupport::read_minidump(*file_ending(logs_, ".dmp"));
  ASSERT_TRUE(parsed.dump) << parsed.fault;
  EXPECT_EQ(parsed.dump->handles, 0u);
  EXPECT_EQ(parsed.dump->flags & 0x4u, 0u);
  // Sampling left no thread of the game stopped, the context reads that
  // failed (every one of a 64-bit game) included.
  EXPECT_EQ(thread_states(game.pid()).find('t'), std::string::npos) << thread_states(game.pid());

  // The writer itself asks no handle data of such a handle.
  auto plain = platform::ProcessHandle::open(game.pid(), 0x410);
  ASSERT_TRUE(plain) << plain.error().log_text();
  const fs::path path = temp_.path() / "plain.dmp";
  {
    // The block ends the file object's life before the dump is read back.
    auto file = platform::PrivateFile::create_new(path);
    ASSERT_TRUE(file);
    auto written = platform::write_minidump(*plain, game.pid(), *file, platform::MiniDumpWithHandleData, {},
                                            nullptr, nullptr);
    ASSERT_TRUE(written) << written.error().log_text();
  }
  auto plain_dump = testsupport::read_minidump(path);
  ASSERT_TRUE(plain_dump.dump) << plain_dump.fault;
  EXPECT_EQ(plain_dump.dump->handles, 0u);
  // Handle data was asked for, yet the flags are 0: the writer drops the bit and succeeds instead
  // of failing or claiming data that it does not hold.
  EXPECT_EQ(plain_dump.dump->flags, 0u);
}

TEST_P(FreezeCapture, CapturesThatEndEarlyLeaveNoFile) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  {
    // The capture runs on this same thread, so it has to give up at once; waiting for the lock
    // would never end.
    std::lock_guard held(freeze::collection::FREEZE_CAPTURE_LOCK);
    EXPECT_EQ(capture(game, true),
              std::vector<std::string>{"game freeze collection skipped: another capture is running"});
  }
  EXPECT_EQ(freeze::collection::collect_game_freeze(game.pid(), game.main_thread(), 13s, std::nullopt, true,
                                                    system_),
            std::vector<std::string>{"game freeze collection skipped: the log folder is unavailable"});
  // Linux never hands out process ids this high, so the open fails with "no such process".
  EXPECT_EQ(
      freeze::collection::collect_game_freeze(0x7FFFFFF0, 1, 13s, logs_, true, system_),
      std::vector<std::string>{"game freeze process could not be opened: No such process (os error 3)"});
  // One check for all three early ends above: none of them may leave so much as a metadata file.
  EXPECT_TRUE(files_of(logs_).empty());
}

TEST_P(FreezeCapture, MainThreadMissingFromTheSnapshotStaysFirst) {
  FrozenGame game(temp_.path(), GetParam());
  START_OR_FAIL(game);
  // No free space means metadata only, which is all this case needs.
  free_ = 0;
  const uint32_t gone = 0x7FFFFFF1;
  const auto lines = freeze::collection::collect_game_freeze(game.pid(), gone, 20s, logs_, true, system_);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with(
      "game froze for 20 s: main thread 2147483633 context unavailable: Some(\"OpenThread: "))
      << lines[0];
  const SortedJson meta = metadata();
  // Just the id and the error, as for other threads whose context cannot be read.
  EXPECT_EQ(meta["threads"][0].size(), 2u);
  EXPECT_EQ(meta["threads"][0]["id"], gone);
  // The four real threads and, in front of them, the entry for the one that does not exist.
  EXPECT_EQ(meta["threads"].size(), 5u);
}

// gtest allows only letters, digits and underscores in these names. They end the test's full name,
// so a filter on Game32 or Game64 picks one bitness.
INSTANTIATE_TEST_SUITE_P(Bits, FreezeCapture, ::testing::Values(32, 64), [](const auto& info) {
  return info.param == 32 ? std::string("Game32") : std::string("Game64");
});

}  // namespace
