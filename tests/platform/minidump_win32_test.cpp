// Dumps by the system's own writer, MiniDumpWriteDump, and thread contexts,
// of a helper child (this program running the disabled helper case).
// Windows build only; no windows.h here: game_process.h names the Windows
// constants itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/game_process.h"
#include "platform/minidump.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "platform/process_id.h"
#include "platform/terminate.h"
#include "support/paths.h"
#include "util/random.h"

using namespace std::chrono_literals;

namespace {

// The dumped child: creates the event MAVREN_DUMP_HELPER names and lives
// until it is ended (60 s at most).
TEST(DumpHelper, DISABLED_Hold) {
  // Without the variable the case skips, so a plain run that includes disabled tests does not sit
  // here for a minute.
  const auto name = platform::get_env("MAVREN_DUMP_HELPER");
  if (!name) GTEST_SKIP() << "only run as a helper";
  // The event is the child's sign of life: start_helper() polls for this name. The local keeps it
  // open through the sleep, so it must be created before the sleep starts.
  auto event = platform::NamedEvent::create(*name);
  std::this_thread::sleep_for(60s);
  // A child that could not create its event still sleeps its time out and then leaves with 2.
  std::_Exit(event ? 0 : 2);
}

// Reads four bytes at `at`, lowest first, as dumps store their numbers. A read that would pass the
// end gives 0: in a 32-byte buffer offset 28 is the last that works, 29 gives 0. The top byte is
// widened to unsigned before its shift, since a byte of 0x80 or more would otherwise reach the
// sign bit of an int.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 > b.size()
             ? 0
             : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Members go in reverse order, the process handle first and then this share of the job. Whoever
// holds a Child therefore keeps the helper alive.
struct Child {
  std::shared_ptr<platform::KillOnCloseJob> job;
  platform::ChildProcess process;
};

// A helper child in a kill-on-close job (so it cannot outlive the test),
// once it runs.
std::optional<Child> start_helper() {
  // A fresh name for each call, so the polling below cannot open the event of another helper.
  const std::string name = "mavren-dump-test-" + util::uuid_v4();
  platform::ProcessSpec spec;
  spec.program = platform::executable_path().value();
  // The filter leaves the child only the helper case, and gtest runs a DISABLED_ case only when
  // told to.
  spec.args = {"--gtest_filter=DumpHelper.DISABLED_Hold", "--gtest_also_run_disabled_tests",
               "--gtest_brief=1"};
  spec.env = {{"MAVREN_DUMP_HELPER", name}};
  auto job = platform::KillOnCloseJob::create();
  if (!job) return std::nullopt;
  auto child = (*job)->start_process(spec);
  if (!child) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The event opens only once the child has passed its start-up and reached the helper's body, so
  // a dump or a thread list taken later is of a running program. The 30 s limit is half the
  // child's 60 s life.
  while (!platform::NamedEvent::open(name)) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return Child{*job, std::move(*child)};
}

// The rights the dumping tests start from: reading memory and querying the process. The
// handle-data test adds PROCESS_DUP_HANDLE, and the test of the caller's rights leaves
// PROCESS_VM_READ out.
constexpr uint32_t kRead = platform::PROCESS_VM_READ | platform::PROCESS_QUERY_INFORMATION;

// A running helper to dump, and a fresh folder for its dumps.
class MinidumpWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps gtest from running the test body, so no test sees pid 0.
    // The member holds the job until the fixture goes, which also covers a test that stops before
    // it ends the helper.
    child_ = start_helper();
    ASSERT_TRUE(child_) << "the helper did not start";
    pid = child_->process.id();
  }
  std::optional<Child> child_;
  uint32_t pid = 0;
  testsupport::TempDir dir;
};

TEST_F(MinidumpWin32, TheSystemsWriterFillsOurFileWithOurStream) {
  auto process = platform::ProcessHandle::open(pid, kRead);
  ASSERT_TRUE(process) << process.error().log_text();
  auto file = platform::PrivateFile::create_new(dir.path() / "game.dmp");
  ASSERT_TRUE(file);
  // The directory walk below looks for this same type number. The final comparison expects the 14
  // characters alone, with no terminating zero.
  const platform::MinidumpUserStream ours[] = {{0x10001, "launcher notes"}};
  auto written = platform::write_minidump(*process, pid, *file, platform::MiniDumpWithThreadInfo, ours,
                                          nullptr, nullptr);
  ASSERT_TRUE(written) << written.error().log_text();
  const uint64_t size = file->size().value();
  ASSERT_GT(size, 32u);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(file->read_at(0, bytes), size);
  EXPECT_EQ(u32(bytes, 0), platform::MINIDUMP_SIGNATURE);
  // Only the low 16 bits are the format's version; the high half is the writer's own and differs
  // between systems.
  EXPECT_EQ(u32(bytes, 4) & 0xffff, platform::MINIDUMP_VERSION);
  // The header holds the stream count at offset 8 and the file offset of the stream directory at
  // 12.
  const uint32_t streams = u32(bytes, 8), directory = u32(bytes, 12);
  std::vector<uint32_t> types;
  std::string notes;
  // A directory entry takes 12 bytes: type, length, offset of the data. With the directory at 32
  // and two streams the entries start at 32 and 44, and the second is read only if the file has at
  // least 56 bytes.
  for (uint32_t i = 0; i < streams && directory + 12 * (i + 1) <= bytes.size(); ++i) {
    const uint32_t type = u32(bytes, directory + 12 * i), length = u32(bytes, directory + 12 * i + 4),
                   rva = u32(bytes, directory + 12 * i + 8);
    types.push_back(type);
    // The sum is made in 64 bits, so a large offset plus length cannot wrap round and pass the
    // check.
    if (type == 0x10001 && rva + uint64_t(length) <= bytes.size())
      notes.assign(reinterpret_cast<const char*>(bytes.data()) + rva, length);
  }
  for (uint32_t expected : {platform::minidump_stream::ThreadList, platform::minidump_stream::ModuleList})
    EXPECT_NE(std::find(types.begin(), types.end(), expected), types.end()) << expected;
  EXPECT_EQ(notes, "launcher notes");
  ASSERT_TRUE(platform::terminate_process(pid));
}

TEST_F(MinidumpWin32, ACancelStopsTheDump) {
  auto process = platform::ProcessHandle::open(pid, kRead);
  ASSERT_TRUE(process);
  auto file = platform::PrivateFile::create_new(dir.path() / "game.dmp");
  ASSERT_TRUE(file);
  struct Asked {
    bool cancel = false;
  } asked;
  // The lambda captures nothing; what it learns goes out through `param`, which is &asked in the
  // call below. It fills in the output and returns true only for the cancel question.
  auto cancel = [](void* param, const platform::MinidumpCallbackInput* in,
                   platform::MinidumpCallbackOutput* out) {
    if (in->callback_type == platform::MINIDUMP_CANCEL_CALLBACK) {
      static_cast<Asked*>(param)->cancel = true;
      out->check_cancel = true;
      out->cancel = true;
    }
    return in->callback_type == platform::MINIDUMP_CANCEL_CALLBACK;
  };
  auto written = platform::write_minidump(*process, pid, *file, 0, {}, cancel, &asked);
  (void)platform::terminate_process(pid);
  // The helper is ended before this point, so neither the skip nor a failed assertion leaves it
  // running.
  if (!asked.cancel)
    GTEST_SKIP() << "this MiniDumpWriteDump never asks the cancel callback (Wine's does not)";
  ASSERT_FALSE(written);
  // 1223 is ERROR_CANCELLED, which tells a dump stopped by the callback from one that failed for
  // another reason.
  EXPECT_NE(written.error().message.find("(os error 1223)"), std::string::npos) << written.error().message;
}

// Sets a variable of this process's environment for a scope.
class ScopedVariable {
 public:
  // old_ is read through name_, which works because name_ is declared first and so initialised
  // first.
  ScopedVariable(std::string name, const std::string& value)
      : name_(std::move(name)), old_(platform::get_env(name_)) {
    platform::set_env(name_, value);
  }
  // A variable that was not set before is left set to the empty string.
  ~ScopedVariable() { platform::set_env(name_, old_.value_or("")); }
  // A copy would put the old value back a second time, at the end of its own scope.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What the dump's callback saw of the file while the dump was written.
struct Seen {
  // Borrowed: the file must outlive the dump call that gets this struct as its parameter.
  platform::PrivateFile* file = nullptr;
  int asked = 0;
  uint64_t largest = 0;
};

bool measure(void* param, const platform::MinidumpCallbackInput* in, platform::MinidumpCallbackOutput* out) {
  auto* seen = static_cast<Seen*>(param);
  // Counted before the type is looked at, so questions of every kind add up in `asked`.
  ++seen->asked;
  // A size that cannot be read counts as 0 and leaves the largest one standing.
  seen->largest = std::max(seen->largest, seen->file->size().value_or(0));
  if (in->callback_type != platform::MINIDUMP_CANCEL_CALLBACK) return false;  // no more memory ranges
  // check_cancel keeps the cancel questions coming, while cancel = false lets the dump go on.
  out->check_cancel = true;
  out->cancel = false;
  return true;
}

TEST_F(MinidumpWin32, TheDumpGoesStraightIntoOurFile) {
  auto process = platform::ProcessHandle::open(pid, kRead);
  ASSERT_TRUE(process);
  auto file = platform::PrivateFile::create_new(dir.path() / "game.dmp");
  ASSERT_TRUE(file);
  // No temporary folder to detour through: the dump must not need one.
  const std::string missing = (dir.path() / "no-such-folder").string();
  Seen seen{&*file};
  util::Result<void> written;
  {
    // Both are set because Windows looks at TMP first and then at TEMP when asked for the
    // temporary folder. The block puts them back before the assertions, so a failure there does
    // not leave them changed.
    ScopedVariable tmp("TMP", missing), temp("TEMP", missing);
    written =
        platform::write_minidump(*process, pid, *file, platform::MiniDumpWithThreadInfo, {}, measure, &seen);
  }
  (void)platform::terminate_process(pid);
  ASSERT_TRUE(written) << written.error().log_text();
  const uint64_t size = file->size().value();
  ASSERT_GT(size, 32u);
  std::vector<uint8_t> header(4);
  ASSERT_EQ(file->read_at(0, header), 4u);
  EXPECT_EQ(u32(header, 0), platform::MINIDUMP_SIGNATURE);
  // The writer must not have created the folder for itself either.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Where the writer asks its callback along the way (Windows does, Wine does
  // not), a budget that measures the file sees the dump in it.
  if (seen.asked > 1) {
    EXPECT_GT(seen.largest, 0u) << seen.asked << " questions";
  }
}

// The dump's header flags: the dump type the system was asked for.
uint64_t dump_flags(platform::PrivateFile& file) {
  // The flags are 64 bits at offset 24, the last field of the 32-byte header, put together from
  // two halves. The high half is widened first, as a 32-bit value cannot be shifted by 32. A
  // shorter file gives 0.
  std::vector<uint8_t> header(32);
  if (file.read_at(0, header).value_or(0) != header.size()) return 0;
  return u32(header, 24) | static_cast<uint64_t>(u32(header, 28)) << 32;
}

// Loads the whole file and walks the directory as the first test does. An empty file has a stream
// count of 0 and so answers false, as does a short read.
bool has_stream(platform::PrivateFile& file, uint32_t wanted) {
  const uint64_t size = file.size().value_or(0);
  std::vector<uint8_t> bytes(size);
  if (file.read_at(0, bytes).value_or(0) != size) return false;
  const uint32_t streams = u32(bytes, 8), directory = u32(bytes, 12);
  for (uint32_t i = 0; i < streams && directory + 12 * (i + 1) <= bytes.size(); ++i)
    if (u32(bytes, directory + 12 * i) == wanted) return true;
  return false;
}

TEST_F(MinidumpWin32, HandleDataOnlyFromAHandleThatMayDuplicateHandles) {
  // Both passes dump the same helper with the same requested type, so the difference in the result
  // comes from the handle's rights alone.
  for (const uint32_t access : {kRead | platform::PROCESS_DUP_HANDLE, kRead}) {
    const bool dup = access & platform::PROCESS_DUP_HANDLE;
    SCOPED_TRACE(dup ? "with PROCESS_DUP_HANDLE" : "without PROCESS_DUP_HANDLE");
    auto process = platform::ProcessHandle::open(pid, access);
    ASSERT_TRUE(process) << process.error().log_text();
    // Two names, because both passes share the fixture's one folder.
    auto file = platform::PrivateFile::create_new(dir.path() / (dup ? "dup.dmp" : "plain.dmp"));
    ASSERT_TRUE(file);
    auto written = platform::write_minidump(
        *process, pid, *file, platform::MiniDumpWithHandleData | platform::MiniDumpWithThreadInfo, {},
        nullptr, nullptr);
    ASSERT_TRUE(written) << written.error().log_text();
    // Without the right the dump still has to succeed, with the handle-data flag dropped from its
    // header rather than the whole call refused.
    EXPECT_EQ(dump_flags(*file) & platform::MiniDumpWithHandleData,
              dup ? platform::MiniDumpWithHandleData : 0u);
    if (!dup) {
      EXPECT_FALSE(has_stream(*file, platform::minidump_stream::HandleData));
    }
  }
  ASSERT_TRUE(platform::terminate_process(pid));
}

TEST_F(MinidumpWin32, TheCallersHandleIsUsedWithItsOwnRights) {
  // A handle that may not read the game's memory: the writer must not open
  // the game again with more.
  auto process = platform::ProcessHandle::open(pid, platform::PROCESS_QUERY_INFORMATION);
  // The open itself must work, so that the refusal checked below can only come from the dump.
  ASSERT_TRUE(process) << process.error().log_text();
  auto file = platform::PrivateFile::create_new(dir.path() / "game.dmp");
  ASSERT_TRUE(file);
  auto written =
      platform::write_minidump(*process, pid, *file, platform::MiniDumpWithThreadInfo, {}, nullptr, nullptr);
  (void)platform::terminate_process(pid);
  // Windows and Wine both refuse a dump through a handle without PROCESS_VM_READ.
  EXPECT_FALSE(written) << "the dump read the game through a handle of its own";
}

// Takes its own helper instead of the fixture, as it needs no dump folder; the local Child holds
// the job until the test ends.
TEST(ThreadContextWin32, ASuspendedThreadOfA64BitChildGivesItsContext) {
  auto child = start_helper();
  ASSERT_TRUE(child) << "the helper did not start";
  const uint32_t pid = child->process.id();
  auto threads = platform::list_process_threads(pid);
  ASSERT_TRUE(threads) << threads.error().log_text();
  ASSERT_FALSE(threads->empty());
  EXPECT_TRUE(platform::is_64bit_process(pid));
  {
    auto thread = platform::ThreadHandle::open(pid, threads->front());
    ASSERT_TRUE(thread) << thread.error().log_text();
    // The registers of a running thread change while they are read, so the thread is stopped
    // before its context is taken.
    ASSERT_TRUE(thread->suspend());
    auto context = thread->amd64_context();
    ASSERT_TRUE(context) << context.error().log_text();
    // Checked before the loop below indexes into the context.
    ASSERT_EQ(context->size(), platform::AMD64_CONTEXT_SIZE);
    uint64_t rsp = 0;
    // Builds the stack pointer from its highest byte down. If the two lowest bytes are 0x10 and
    // 0x32 and the rest 0, rsp is 0x32 after i = 1 and 0x3210 after i = 0.
    for (int i = 7; i >= 0; --i) rsp = rsp << 8 | (*context)[platform::AMD64_RSP + i];
    EXPECT_NE(rsp, 0u);
    // A 64-bit thread has no 32-bit context.
    EXPECT_FALSE(thread->wow64_context(0x10007));
    thread->resume();
  }
  // A thread of another process is refused.
  EXPECT_FALSE(platform::ThreadHandle::open(platform::current_process_id(), threads->front()));
  ASSERT_TRUE(platform::terminate_process(pid));
}

}  // namespace
