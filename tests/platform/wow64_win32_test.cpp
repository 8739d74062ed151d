// The calls the freeze diagnostics make on the game, csgo.exe, a 32-bit
// program: tried on the WOW64 test game (tests/support/wow64_game.c) started
// by this 64-bit program, in its 32-bit build and in its 64-bit one. A system
// that runs no 32-bit program (Wine without its 32-bit half, a kernel
// without IA-32 emulation), as the 32-bit probe (tests/support/wow64_probe.c)
// tells once per run, skips the 32-bit cases, saying why; the 64-bit ones
// still run the same checks through the AMD64 context. Windows build only; no
// windows.h here: game_process.h names the Windows constants itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/game_process.h"
#include "platform/minidump.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/terminate.h"
#include "support/paths.h"

using namespace std::chrono_literals;

namespace {

constexpr size_t kAmd64Rip = 0xF8;        // CONTEXT.Rip
constexpr uint32_t kWow64Full = 0x1003F;  // WOW64_CONTEXT_ALL, as the freeze module asks
constexpr uint64_t kSpinBytes = 0x100;    // spin() is a few instructions long
constexpr uint32_t kPatternSize = 4096;

// What the game reports (see wow64_game.c).
struct Report {
  uint32_t bits = 0, pid = 0, main = 0, spinner = 0;
  uint64_t pattern = 0, pattern_size = 0, counter = 0, spin = 0, stack_base = 0, stack_limit = 0, teb = 0;
};

std::optional<Report> parse_report(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Report r;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "bits")
      words >> r.bits;
    else if (key == "pid")
      words >> r.pid;
    else if (key == "main")
      words >> r.main;
    else if (key == "spinner")
      words >> r.spinner;
    else if (key == "pattern")
      words >> std::hex >> r.pattern >> std::dec >> r.pattern_size;
    else if (key == "counter")
      words >> std::hex >> r.counter;
    else if (key == "spin")
      words >> std::hex >> r.spin;
    else if (key == "stack")
      words >> std::hex >> r.stack_base >> r.stack_limit;
    else if (key == "teb")
      words >> std::hex >> r.teb;
    if (words.fail()) return std::nullopt;
  }
  if (r.pid == 0 || r.spinner == 0 || r.pattern == 0 || r.counter == 0 || r.spin == 0 || r.teb == 0 ||
      r.stack_limit >= r.stack_base)
    return std::nullopt;
  return r;
}

uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return at + 4 > b.size()
             ? 0
             : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint64_t u64(std::span<const uint8_t> b, size_t at) {
  return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

std::string exe_name(int bits) {
  return bits == 32 ? "wow64-game.exe" : "wow64-game64.exe";
}

// The running game in a kill-on-close job (so it cannot outlive the test),
// with its report.
struct Game {
  testsupport::TempDir dir;
  std::shared_ptr<platform::KillOnCloseJob> job;
  platform::ChildProcess process;
  Report report;
  std::string start_error;  // set when the system would not start it
  std::string failure;      // set when it started but gave no report

  ~Game() {
    if (report.pid != 0) (void)platform::terminate_process(report.pid);
  }
};

std::filesystem::path game_dir() {
  return platform::executable_path().value().parent_path() / "wow64-game";
}

// What the 32-bit probe says of this system, asked once per test program.
struct Probe {
  std::string no_32bit;  // set when the system runs no 32-bit program: why
  std::string broken;    // set when the probe itself went wrong: a failure
};

Probe run_probe() {
  const auto program = game_dir() / "wow64-probe.exe";
  if (!std::filesystem::exists(program)) return {{}, "no " + program.string()};
  auto job = platform::KillOnCloseJob::create();
  if (!job) return {{}, job.error().log_text()};
  testsupport::TempDir dir;
  const auto file = dir.path() / "line.txt";
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {file.string()};
  spec.working_dir = dir.path();
  auto child = (*job)->start_process(spec);
  // Wine without a 32-bit loader that runs answers ERROR_INTERNAL_ERROR (its
  // fallback finds no 32-bit ntdll), Windows without WOW64 ERROR_BAD_EXE_FORMAT.
  if (!child) return {"the 32-bit probe does not start: " + child.error().log_text(), {}};
  auto ended = platform::wait_any(*child, {}, 30000ms);
  if (!ended || !*ended) return {{}, "the 32-bit probe did not end within 30 s"};
  const auto code = child->wait_exit();
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  if (line == "bits 32") return {};
  if (!line.empty()) return {{}, "the 32-bit probe wrote \"" + line + "\""};
  // Wine without its 32-bit half starts the program and lets it end at once
  // with exit code 0, having run none of it.
  return {"the 32-bit probe started and ended (exit code " + (code ? std::to_string(*code) : "?") +
              ") without writing its line",
          {}};
}

const Probe& probe() {
  static const Probe once = run_probe();
  return once;
}

std::unique_ptr<Game> start_game(int bits) {
  auto game = std::make_unique<Game>();
  const auto program = game_dir() / exe_name(bits);
  if (!std::filesystem::exists(program)) {
    game->failure = "no " + program.string();
    return game;
  }
  auto job = platform::KillOnCloseJob::create();
  if (!job) {
    game->failure = job.error().log_text();
    return game;
  }
  game->job = *job;
  const auto file = game->dir.path() / "report.txt";
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = {file.string()};
  spec.working_dir = game->dir.path();
  auto child = game->job->start_process(spec);
  if (!child) {
    game->start_error = child.error().log_text();
    return game;
  }
  game->process = std::move(*child);
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (true) {
    if (std::filesystem::exists(file)) {
      if (auto report = parse_report(file)) {
        game->report = *report;
        return game;
      }
      game->failure = "the report does not read";
      return game;
    }
    auto ended = platform::wait_any(game->process, {}, 20ms);
    if (ended && *ended) {
      auto code = game->process.wait_exit();
      game->failure = "the game ended before its report, exit code " + (code ? std::to_string(*code) : "?");
      return game;
    }
    if (std::chrono::steady_clock::now() > end) {
      game->failure = "no report within 30 s";
      return game;
    }
  }
}

class Wow64Game : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (is32()) {
      ASSERT_TRUE(probe().broken.empty()) << probe().broken;
      if (!probe().no_32bit.empty())
        GTEST_SKIP() << "this system runs no 32-bit Windows program (Wine without its 32-bit half, or a "
                        "kernel without IA-32 emulation): "
                     << probe().no_32bit;
    }
    // Past the probe, a 32-bit game that does not start or report is a fault.
    game_ = start_game(GetParam());
    const auto& why = game_->start_error;
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(game_->failure.empty()) << game_->failure;
    ASSERT_EQ(game_->report.bits, static_cast<uint32_t>(GetParam()));
    ASSERT_EQ(game_->report.pid, game_->process.id());
  }

  bool is32() const { return GetParam() == 32; }
  const Report& report() const { return game_->report; }

  util::Result<platform::ProcessHandle> open_game() const {
    return platform::ProcessHandle::open(report().pid,
                                         platform::PROCESS_VM_READ | platform::PROCESS_QUERY_INFORMATION);
  }

  std::optional<uint32_t> read_counter(const platform::ProcessHandle& process) const {
    std::array<uint8_t, 4> bytes{};
    if (process.read_memory(report().counter, bytes) != bytes.size()) return std::nullopt;
    return u32(bytes, 0);
  }

  // Whether the counter moves within 10 s.
  bool counter_moves(const platform::ProcessHandle& process) const {
    const auto first = read_counter(process);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      if (read_counter(process) != first) return true;
    }
    return false;
  }

  // The program's own module in the snapshot.
  std::optional<platform::ModuleInfo> game_module() const {
    auto modules = platform::list_process_modules(report().pid);
    EXPECT_TRUE(modules) << modules.error().log_text();
    if (!modules) return std::nullopt;
    const auto it = std::find_if(modules->begin(), modules->end(),
                                 [&](const auto& m) { return m.name == exe_name(GetParam()); });
    if (it == modules->end()) return std::nullopt;
    return *it;
  }

  std::unique_ptr<Game> game_;
};

TEST_P(Wow64Game, SnapshotsShowItsBitnessThreadsAndModule) {
  EXPECT_EQ(platform::is_64bit_process(report().pid), !is32());
  auto threads = platform::list_process_threads(report().pid);
  ASSERT_TRUE(threads) << threads.error().log_text();
  for (uint32_t tid : {report().main, report().spinner})
    EXPECT_NE(std::find(threads->begin(), threads->end(), tid), threads->end()) << tid;

  auto modules = platform::list_process_modules(report().pid);
  ASSERT_TRUE(modules) << modules.error().log_text();
  // In the snapshot's own order, which lists the program first.
  ASSERT_FALSE(modules->empty());
  EXPECT_EQ(modules->front().name, exe_name(GetParam()));
  const auto exe = game_module();
  ASSERT_TRUE(exe) << "no " << exe_name(GetParam()) << " among " << modules->size() << " modules";
  EXPECT_GE(report().spin, exe->base);
  EXPECT_LT(report().spin, exe->base + exe->size);
  EXPECT_GE(report().pattern, exe->base);  // a static of the program's image
  EXPECT_LE(report().pattern + kPatternSize, exe->base + exe->size);
  // The freeze module keeps the modules below 4 GiB: a 32-bit program's are.
  if (is32()) {
    EXPECT_LE(exe->base + exe->size, uint64_t{1} << 32);
  }
}

TEST_P(Wow64Game, ReadsThePatternAndMapsItsMemory) {
  const auto opened = open_game();
  ASSERT_TRUE(opened) << opened.error().log_text();
  const auto& process = *opened;
  ASSERT_EQ(report().pattern_size, kPatternSize);
  std::vector<uint8_t> bytes(kPatternSize + 64);
  // The read starts before the pattern and runs on past it.
  ASSERT_EQ(process.read_memory(report().pattern - 32, bytes), bytes.size());
  for (uint32_t i = 0; i < kPatternSize; ++i)
    ASSERT_EQ(bytes[32 + i], static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
  std::vector<uint8_t> nothing(16);
  EXPECT_EQ(process.read_memory(0, nothing), 0u);

  const auto map = process.memory_map();
  ASSERT_FALSE(map.empty());
  for (size_t i = 1; i < map.size(); ++i) EXPECT_EQ(map[i].base, map[i - 1].base + map[i - 1].size);
  auto region = platform::query_region(map, report().pattern);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->state, platform::MEM_COMMIT);
  EXPECT_EQ(region->type, platform::MEM_IMAGE);
  EXPECT_NE(region->path.find(exe_name(GetParam())), std::string::npos) << region->path;
  // The spinner's stack is committed where it runs (just below its base).
  auto stack = platform::query_region(map, report().stack_base - 1);
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->state, platform::MEM_COMMIT);
  EXPECT_EQ(stack->protect & 0x101, 0u);  // neither PAGE_NOACCESS nor a guard page
}

TEST_P(Wow64Game, ASuspendedSpinnerStopsAndShowsWhereItRuns) {
  const auto opened = open_game();
  ASSERT_TRUE(opened) << opened.error().log_text();
  const auto& process = *opened;
  ASSERT_TRUE(counter_moves(process)) << "the spinner does not run";
  const auto exe = game_module();
  ASSERT_TRUE(exe);
  auto thread = platform::ThreadHandle::open(report().pid, report().spinner);
  ASSERT_TRUE(thread) << thread.error().log_text();
  ASSERT_TRUE(thread->suspend());
  const auto held = read_counter(process);
  ASSERT_TRUE(held);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_counter(process), held) << "the counter moved while the spinner was suspended";

  uint64_t ip = 0, sp = 0;
  if (is32()) {
    auto context = thread->wow64_context(kWow64Full);
    ASSERT_TRUE(context) << context.error().log_text();
    EXPECT_EQ(platform::wow64::field(*context, platform::wow64::FLAGS), kWow64Full);
    ip = platform::wow64::field(*context, platform::wow64::EIP);
    sp = platform::wow64::field(*context, platform::wow64::ESP);
    // The 32-bit thread has no AMD64 context to give.
    EXPECT_FALSE(thread->amd64_context());
  } else {
    auto context = thread->amd64_context();
    ASSERT_TRUE(context) << context.error().log_text();
    ip = u64(*context, kAmd64Rip);
    sp = u64(*context, platform::AMD64_RSP);
    EXPECT_FALSE(thread->wow64_context(kWow64Full));
  }
  EXPECT_GE(ip, report().spin) << std::hex << ip;
  EXPECT_LT(ip, report().spin + kSpinBytes) << std::hex << ip;
  EXPECT_TRUE(ip >= exe->base && ip < exe->base + exe->size) << std::hex << ip;
  EXPECT_GE(sp, report().stack_limit) << std::hex << sp;
  EXPECT_LT(sp, report().stack_base) << std::hex << sp;
  // The freeze module samples the stack from the stack pointer up: all of it reads.
  std::vector<uint8_t> words(report().stack_base - (sp & ~uint64_t{3}));
  EXPECT_EQ(process.read_memory(sp & ~uint64_t{3}, words), words.size());

  thread->resume();
  EXPECT_TRUE(counter_moves(process)) << "the spinner did not run on after the resume";
  thread->resume();  // a second resume does nothing
  EXPECT_TRUE(counter_moves(process));

  // A handle dropped while its thread is suspended resumes it.
  {
    auto again = platform::ThreadHandle::open(report().pid, report().spinner);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->suspend());
    const auto stopped = read_counter(process);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_counter(process), stopped);
  }
  EXPECT_TRUE(counter_moves(process)) << "the spinner stayed suspended after its handle went";
}

// The freeze module reads the thread's TEB through its FS selector, which
// only a 32-bit thread has.
class Wow64Game32 : public Wow64Game {};

TEST_P(Wow64Game32, TheFsSelectorNamesTheSpinnersTeb) {
  const auto opened = open_game();
  ASSERT_TRUE(opened) << opened.error().log_text();
  const auto& process = *opened;
  auto thread = platform::ThreadHandle::open(report().pid, report().spinner);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->suspend());
  auto context = thread->wow64_context(kWow64Full);
  ASSERT_TRUE(context) << context.error().log_text();
  const uint32_t fs = platform::wow64::field(*context, platform::wow64::SEG_FS);
  auto base = thread->wow64_selector_base(fs);
  thread->resume();
  ASSERT_NE(fs, 0u);
  // Wine 8's Wow64GetThreadSelectorEntry is a stub that answers STATUS_NOT_IMPLEMENTED
  // (ERROR_INVALID_FUNCTION) for every selector and thread.
  if (!base && base.error().message.find("(os error 1)") != std::string::npos)
    GTEST_SKIP() << "Wow64GetThreadSelectorEntry is not implemented here: " << base.error().log_text();
  ASSERT_TRUE(base) << "selector " << fs << ": " << base.error().log_text();
  EXPECT_EQ(*base, report().teb);
  // The TEB's own first words: its stack's base and limit, then itself.
  std::array<uint8_t, 0x1C> tib{};
  ASSERT_EQ(process.read_memory(*base, tib), tib.size());
  EXPECT_EQ(u32(tib, 4), report().stack_base);
  EXPECT_EQ(u32(tib, 8), report().stack_limit);
  EXPECT_EQ(u32(tib, 0x18), report().teb);
  EXPECT_FALSE(thread->wow64_selector_base(0));
}

TEST_P(Wow64Game, ADumpHoldsItsThreadsAndModule) {
  const auto opened = open_game();
  ASSERT_TRUE(opened) << opened.error().log_text();
  const auto& process = *opened;
  testsupport::TempDir dir;
  auto file = platform::PrivateFile::create_new(dir.path() / "game.dmp");
  ASSERT_TRUE(file);
  const platform::MinidumpUserStream ours[] = {{0x10001, "launcher notes"}};
  auto written = platform::write_minidump(process, report().pid, *file, platform::MiniDumpWithThreadInfo,
                                          ours, nullptr, nullptr);
  ASSERT_TRUE(written) << written.error().log_text();
  const uint64_t size = file->size().value();
  ASSERT_GT(size, 32u);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(file->read_at(0, bytes), size);
  ASSERT_EQ(u32(bytes, 0), platform::MINIDUMP_SIGNATURE);
  const uint32_t streams = u32(bytes, 8), directory = u32(bytes, 12);
  std::vector<uint32_t> thread_ids;
  std::vector<std::string> module_names;
  std::string notes;
  for (uint32_t i = 0; i < streams && directory + 12 * (i + 1) <= bytes.size(); ++i) {
    const uint32_t type = u32(bytes, directory + 12 * i), length = u32(bytes, directory + 12 * i + 4),
                   rva = u32(bytes, directory + 12 * i + 8);
    if (rva + uint64_t(length) > bytes.size()) continue;
    if (type == platform::minidump_stream::ThreadList) {
      // MINIDUMP_THREAD: 48 bytes, the id first.
      for (uint32_t t = 0, n = u32(bytes, rva); t < n && rva + 4 + 48 * (t + 1) <= bytes.size(); ++t)
        thread_ids.push_back(u32(bytes, rva + 4 + 48 * t));
    } else if (type == platform::minidump_stream::ModuleList) {
      // MINIDUMP_MODULE: 108 bytes, the name's RVA at 20; a name is its byte
      // length and UTF-16 text.
      for (uint32_t m = 0, n = u32(bytes, rva); m < n && rva + 4 + 108 * (m + 1) <= bytes.size(); ++m) {
        const uint32_t name = u32(bytes, rva + 4 + 108 * m + 20), name_bytes = u32(bytes, name);
        std::string text;
        for (uint32_t c = 0; c + 1 < name_bytes && name + 4 + c + 1 < bytes.size(); c += 2)
          text += static_cast<char>(bytes[name + 4 + c]);  // the names here are ASCII
        module_names.push_back(text);
      }
    } else if (type == 0x10001) {
      notes.assign(reinterpret_cast<const char*>(bytes.data()) + rva, length);
    }
  }
  for (uint32_t tid : {report().main, report().spinner})
    EXPECT_NE(std::find(thread_ids.begin(), thread_ids.end(), tid), thread_ids.end()) << tid;
  EXPECT_NE(std::find_if(module_names.begin(), module_names.end(),
                         [&](const std::string& n) { return n.ends_with(exe_name(GetParam())); }),
            module_names.end());
  EXPECT_EQ(notes, "launcher notes");
}

std::string bits_name(const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param) + "bit";
}
INSTANTIATE_TEST_SUITE_P(Bits, Wow64Game, ::testing::Values(32, 64), bits_name);
INSTANTIATE_TEST_SUITE_P(Bits, Wow64Game32, ::testing::Values(32), bits_name);

}  // namespace
