// The dump's budgets and checks, and the pruning of old captures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include "framework/clock.h"
#include "freeze/collection.h"
#include "platform/process_id.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace freeze::collection;

// Checks how a minidump is kept within its size and time budgets, how a failed dump is cleaned up,
// and which old captures are pruned. The budget callback is first called directly, then through
// write_minidump with the system's dump call replaced by fakes that write to the file, move a
// manual clock and ask whether to cancel. Pruning runs on real files in a temporary folder, where
// files sharing a name stem form one group. The limits are tested on both sides: a value exactly
// at the limit passes, the next step beyond it does not.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(DumpBudget, SizeLimitKeepsTheReserve) {
  // The reserve is 516 MiB, so 1000 MiB free leaves 484. With 10 GiB free the remainder exceeds
  // both caps, and the cap decides: 4224 MiB for a full dump, 512 MiB for a focused one.
  EXPECT_EQ(dump_size_limit(1000 * kMiB, false), 484 * kMiB);
  EXPECT_EQ(dump_size_limit(10 * kGiB, true), 4224 * kMiB);
  EXPECT_EQ(dump_size_limit(10 * kGiB, false), 512 * kMiB);
  // Free space below the reserve gives 0 and does not wrap round to a huge unsigned limit; unknown
  // free space is treated the same way.
  EXPECT_EQ(dump_size_limit(515 * kMiB, true), 0u);
  EXPECT_EQ(dump_size_limit(std::nullopt, true), 0u);
}

TEST(DumpBudget, CallbackHandsOutRangesOnceAndCancelsOverBudget) {
  EXPECT_FALSE(dump_budget_callback(nullptr, nullptr, nullptr));
  testsupport::TempDir dir;
  auto file = platform::PrivateFile::create_new(dir.path() / "f");
  ASSERT_TRUE(file);
  // The file holds exactly 100 bytes, equal to the size limit set below, so one more byte is
  // enough to exceed it.
  ASSERT_TRUE(file->write_at(0, std::string(100, 'x')));
  auto clock = framework::manual_clock();
  DumpBudget b;
  b.start = clock->now();
  b.time_limit = 45s;
  b.file = &*file;
  b.ranges = {{0x1000, 16}, {0x2000, 32}};
  b.size_limit = 100;
  b.clock = clock.get();

  platform::MinidumpCallbackInput memory{1, platform::MINIDUMP_MEMORY_CALLBACK};
  platform::MinidumpCallbackOutput out;
  ASSERT_TRUE(dump_budget_callback(&b, &memory, &out));
  EXPECT_EQ(out.memory_base, 0x1000u);
  EXPECT_EQ(out.memory_size, 16u);
  ASSERT_TRUE(dump_budget_callback(&b, &memory, &out));
  EXPECT_EQ(out.memory_base, 0x2000u);
  // A false return tells the dump writer that there are no more ranges. The position is kept in
  // the budget, so each range is handed out once.
  EXPECT_FALSE(dump_budget_callback(&b, &memory, &out));

  platform::MinidumpCallbackInput cancel{1, platform::MINIDUMP_CANCEL_CALLBACK};
  platform::MinidumpCallbackOutput c;
  ASSERT_TRUE(dump_budget_callback(&b, &cancel, &c));
  EXPECT_TRUE(c.check_cancel);
  EXPECT_FALSE(c.cancel);  // exactly at the size limit and the time limit is kept
  clock->advance(45s);
  ASSERT_TRUE(dump_budget_callback(&b, &cancel, &c));
  EXPECT_FALSE(c.cancel);
  // 45 s after the start is still allowed; 45.001 s is not. The cancellation is also noted in the
  // budget itself, not just in the output.
  clock->advance(1ms);
  ASSERT_TRUE(dump_budget_callback(&b, &cancel, &c));
  EXPECT_TRUE(c.cancel);
  EXPECT_TRUE(b.cancelled);

  // The copy shares the file but restarts the time and clears the earlier cancellation, so the
  // 101st byte alone must cause the cancel.
  DumpBudget size = b;
  size.cancelled = false;
  size.start = clock->now();
  ASSERT_TRUE(file->write_at(100, "y"));
  ASSERT_TRUE(dump_budget_callback(&size, &cancel, &c));
  EXPECT_TRUE(c.cancel);

  // A callback type that the budget does not handle returns true and leaves the output as it was.
  platform::MinidumpCallbackInput other{1, 0};
  platform::MinidumpCallbackOutput untouched;
  untouched.memory_base = 7;
  EXPECT_TRUE(dump_budget_callback(&b, &other, &untouched));
  EXPECT_EQ(untouched.memory_base, 7u);
}

// write_minidump with the system's dump call replaced.
class WriteMinidump : public ::testing::Test {
 protected:
  WriteMinidump() {
    // Starts from the real capture system and replaces its clock and its free space query; free_
    // is read at call time, so a test can change it between writes.
    system_ = system_capture();
    system_.clock = clock_;
    system_.free_disk_bytes = [this](const fs::path&) { return free_; };
    partial_ = dir_.path() / "game-freeze-x.dmp.partial";
  }
  std::expected<uint64_t, std::string> write(bool full = false) {
    auto self = platform::ProcessHandle::open(platform::current_process_id(), platform::PROCESS_VM_READ);
    EXPECT_TRUE(self);
    // The metadata keys are given out of order on purpose, so that the stream's text shows them
    // sorted.
    return write_minidump(*self, 1, partial_, SortedJson{{"b", 1}, {"a", "x"}}, {{0x10, 4}}, full, false,
                          system_);
  }
  // A dump call that writes `bytes` and answers `fails` as its error.
  void dump_writes(std::string bytes, std::optional<std::string> fails = std::nullopt) {
    // The bytes and the error are captured by value because the function outlives this call;
    // advance_ is read through the fixture when the dump runs.
    system_.write_dump = [bytes, fails, this](
                             const platform::ProcessHandle&, uint32_t, platform::PrivateFile& f,
                             uint32_t type, std::span<const platform::MinidumpUserStream> streams,
                             platform::MinidumpCallback cb, void* param) -> util::Result<void> {
      type_ = type;
      stream_ = std::string(streams[0].data);
      stream_type_ = streams[0].type;
      platform::MinidumpCallbackInput memory{1, platform::MINIDUMP_MEMORY_CALLBACK};
      // Asks for memory ranges until the callback returns false, as set up by the budget. The
      // ranges are appended to ranges_, which is not cleared between writes.
      platform::MinidumpCallbackOutput out;
      while (cb(param, &memory, &out)) ranges_.push_back({out.memory_base, out.memory_size});
      if (auto w = f.write_at(0, bytes); !w) return w;
      // Time passes after the write and before the single cancel query, so that query sees both
      // the final file size and the elapsed time.
      clock_->advance(advance_);
      platform::MinidumpCallbackInput cancel{1, platform::MINIDUMP_CANCEL_CALLBACK};
      platform::MinidumpCallbackOutput c;
      cb(param, &cancel, &c);
      // Cancellation is reported before the configured error, so an exceeded budget takes
      // precedence over a failing call.
      if (c.cancel) return util::fail(util::ErrorCode::cancelled, "Operation canceled (os error 125)");
      if (fails) return util::fail(util::ErrorCode::io, *fails);
      return {};
    };
  }

  // A dump call that writes the dump straight into the caller's file, 1 MiB
  // at a time ("MDMP" first), taking `step` for each piece and asking the
  // cancel callback after each, as the system's writer does; it stops at the
  // first cancel.
  void dump_grows(size_t pieces, framework::Clock::duration step) {
    written_pieces_ = 0;
    system_.write_dump = [pieces, step, this](
                             const platform::ProcessHandle&, uint32_t, platform::PrivateFile& f, uint32_t,
                             std::span<const platform::MinidumpUserStream>, platform::MinidumpCallback cb,
                             void* param) -> util::Result<void> {
      std::string piece(kMiB, '\0');
      for (size_t i = 0; i < pieces; ++i) {
        // The same buffer serves every piece, so the header bytes are put in for the first and
        // zeroed again for the others; its length stays 1 MiB.
        piece.replace(0, 4, i == 0 ? "MDMP" : std::string(4, '\0'));
        if (auto w = f.write_at(i * kMiB, piece); !w) return w;
        // Counted before the cancel query, so the piece that breaks a budget is included in the
        // total.
        ++written_pieces_;
        clock_->advance(step);
        platform::MinidumpCallbackInput cancel{1, platform::MINIDUMP_CANCEL_CALLBACK};
        platform::MinidumpCallbackOutput c;
        if (!cb(param, &cancel, &c) || !c.check_cancel) break;
        if (c.cancel) return util::fail(util::ErrorCode::cancelled, "Operation canceled (os error 125)");
      }
      return {};
    };
  }

  testsupport::TempDir dir_;
  std::shared_ptr<framework::ManualClock> clock_ = framework::manual_clock();
  size_t written_pieces_ = 0;
  CaptureSystem system_;
  std::optional<uint64_t> free_ = 10 * kGiB;
  fs::path partial_;
  framework::Clock::duration advance_{0};
  uint32_t type_ = 0, stream_type_ = 0;
  std::string stream_;
  std::vector<MemoryRange> ranges_;
};

TEST_F(WriteMinidump, AGoodDumpAnswersItsSizeAndCarriesTheMetadata) {
  dump_writes("MDMP and more");
  auto answer = write();
  ASSERT_TRUE(answer) << answer.error();
  // "MDMP and more" is 13 bytes: the answer is the size of the file.
  EXPECT_EQ(*answer, 13u);
  EXPECT_TRUE(fs::exists(partial_));
  EXPECT_EQ(type_, 0xA1960u);
  EXPECT_EQ(stream_type_, 0x43535201u);
  EXPECT_EQ(stream_, R"({"a":"x","b":1})");
  EXPECT_EQ(ranges_, (std::vector<MemoryRange>{{0x10, 4}}));
  // write_minidump refuses a partial file that already exists, so the first dump has to go before
  // the second write.
  fs::remove(partial_);
  ASSERT_TRUE(write(true));
  // A full dump is requested with different type flags from a focused one.
  EXPECT_EQ(type_, 0xA1922u);
}

TEST_F(WriteMinidump, FailuresLeaveNoPartialFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> fails;
    std::optional<uint64_t> free;
    framework::Clock::duration advance;
    bool full;
    std::string answer;
  };
  const std::string budget = "capture exceeded its time or size budget";
  // 576 MiB free less the 516 MiB reserve leaves 60 MiB, small enough to write in a test.
  const uint64_t limit_60 = 576 * kMiB;  // leaves a 60 MiB limit
  // The first two cases have a size limit of 0, so even four bytes are too many. The oversized
  // file also lacks a valid header, yet the budget error is expected, because the dump is
  // cancelled before its header matters. The error of a failing call gets the name of the call in
  // front.
  const std::vector<Case> cases = {
      {"free space below the reserve", "MDMP", std::nullopt, 515 * kMiB, 0s, false, budget},
      {"free space unknown", "MDMP", std::nullopt, std::nullopt, 0s, false, budget},
      {"over the size limit", std::string(60 * kMiB + 1, 'M'), std::nullopt, limit_60, 0s, false, budget},
      {"a full dump past 45 s", "MDMP", std::nullopt, 10 * kGiB, 46s, true, budget},
      {"a focused dump past 15 s", "MDMP", std::nullopt, 10 * kGiB, 16s, false, budget},
      {"not a minidump", "XXXX", std::nullopt, 10 * kGiB, 0s, false, "invalid minidump header"},
      {"the call fails", "MD", std::string("Access denied (os error 13)"), 10 * kGiB, 0s, false,
       "MiniDumpWriteDump: Access denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free_ = c.free;
    advance_ = c.advance;
    dump_writes(c.bytes, c.fails);
    auto answer = write(c.full);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    // Besides being the point of the test, this lets the next case create the same file again.
    EXPECT_FALSE(fs::exists(partial_));
  }
  // Exactly at the size limit is kept.
  free_ = limit_60;
  advance_ = 0s;
  // Four header bytes plus 60 MiB less 4 make exactly 60 MiB, one byte fewer than the rejected
  // case above.
  dump_writes("MDMP" + std::string(60 * kMiB - 4, '\0'));
  auto kept = write();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 60 * kMiB);
}

TEST_F(WriteMinidump, TheBudgetsStopADumpWhileItGrowsInTheFile) {
  struct Case {
    const char* name;
    uint64_t free;
    framework::Clock::duration step;
    size_t pieces;
    bool full;
    size_t written;  // pieces written before the dump ended
    bool kept;
  };
  const uint64_t reserve = 516 * kMiB;
  // The last case ends at exactly 15 s, the focused limit, and is therefore kept. The clock is not
  // set back between cases, so each budget must count from the start of its own write.
  const std::vector<Case> cases = {
      // The file passes the 3 MiB limit with its 4th piece: cancelled there,
      // not after the 10th.
      {"size limit passed", reserve + 3 * kMiB, 0s, 10, false, 4, false},
      {"size limit reached exactly", reserve + 3 * kMiB, 0s, 3, false, 3, true},
      // 2 s a piece: past 15 s with the 8th, past 45 s with the 23rd.
      {"focused time limit", 10 * kGiB, 2s, 30, false, 8, false},
      {"full time limit", 10 * kGiB, 2s, 30, true, 23, false},
      {"within both", 10 * kGiB, 1s, 15, false, 15, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free_ = c.free;
    dump_grows(c.pieces, c.step);
    auto answer = write(c.full);
    // The number of pieces shows where the dump stopped; the error alone would not tell an early
    // cancel from one at the end.
    EXPECT_EQ(written_pieces_, c.written);
    if (c.kept) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, c.written * kMiB);
      // A kept dump would make the next case fail because its file already exists.
      fs::remove(partial_);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), "capture exceeded its time or size budget");
      EXPECT_FALSE(fs::exists(partial_));
    }
  }
}

TEST_F(WriteMinidump, AnExistingPartialFileIsLeftAlone) {
  std::ofstream(partial_) << "earlier";
  dump_writes("MDMP");
  auto answer = write();
  ASSERT_FALSE(answer);
  // Creation must fail on an existing file. Unlike the other failures, this one must not remove
  // the partial file, since this call did not create it.
  EXPECT_EQ(answer.error(), "File exists (os error 17)");
  std::ifstream in(partial_);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "earlier");
}

// chattr +i / -i: the one way a root test can make a deletion fail.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit and writes the others back as read, so further attributes of the file
    // survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class Pruning : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, uint64_t size = 10) {
    const fs::path p = dir_.path() / name;
    std::ofstream out(p, std::ios::binary);
    out.close();
    // Growing the file by resizing leaves a hole on file systems that support sparse files, so
    // gigabyte sizes cost almost no disk space or time.
    fs::resize_file(p, size);
    return p;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string stem(int n) {
    // A single digit keeps the time part at six digits, so names sort in the order of n and a
    // higher n is a newer capture.
    return "game-freeze-20240101-00000" + std::to_string(n) + "-000-p1-initial";
  }
  testsupport::TempDir dir_;
};

TEST_F(Pruning, FiveGroupsBecomeThree) {
  for (int i = 1; i <= 5; ++i) {
    put(stem(i) + ".dmp", 100 * kMiB);
    put(stem(i) + ".json");
  }
  // The five groups total only about 500 MiB; their number, not their size, makes the two oldest
  // go, each with both its files.
  prune_old_captures(dir_.path(), dir_.path() / (stem(5) + ".dmp"));
  EXPECT_EQ(names(), (std::vector<std::string>{stem(3) + ".dmp", stem(3) + ".json", stem(4) + ".dmp",
                                               stem(4) + ".json", stem(5) + ".dmp", stem(5) + ".json"}));
}

TEST_F(Pruning, TwoLargeGroupsBecomeTheNewOne) {
  put(stem(1) + ".dmp", 5 * kGiB);
  put(stem(2) + ".dmp", 4 * kGiB);
  // Two groups are within the limit of three, so here the total of 9 GiB forces the deletion. The
  // older group goes and 4 GiB remains.
  prune_old_captures(dir_.path(), dir_.path() / (stem(2) + ".dmp"));
  EXPECT_EQ(names(), (std::vector<std::string>{stem(2) + ".dmp"}));
}

TEST_F(Pruning, TheNewGroupIsNeverDeletedAndAFailedDeletionCountsOn) {
  // The oldest group's dump cannot be deleted (immutable): it stays counted.
  const fs::path stuck = put(stem(1) + ".dmp");
  // Setting the flag needs privilege and file system support; without either, the failed deletion
  // cannot be produced and the test is skipped.
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "this file system cannot make a file immutable";
  for (int i = 2; i <= 5; ++i) put(stem(i) + ".dmp");
  // The new capture is the oldest of the deletable ones.
  prune_old_captures(dir_.path(), dir_.path() / (stem(2) + ".dmp"));
  // An immutable file cannot be unlinked, so the flag must be cleared before the temporary folder
  // can be removed.
  set_immutable(stuck, false);
  // Group 1 fails to go and still counts, group 2 is the new one, so groups 3 and 4 are deleted to
  // get from five to three. Had the failure counted as a deletion, group 4 would have stayed.
  EXPECT_EQ(names(), (std::vector<std::string>{stem(1) + ".dmp", stem(2) + ".dmp", stem(5) + ".dmp"}));
}

// A file whose size cannot be read (it went, or changed, after the listing)
// is passed over: it neither makes nor joins a group, and is never deleted.
TEST_F(Pruning, AFileOfUnreadableSizeIsPassedOver) {
  const fs::path alone = put(stem(0) + ".dmp");
  const fs::path paired = put(stem(1) + ".dmp");
  put(stem(1) + ".json");
  for (int i = 2; i <= 5; ++i) {
    put(stem(i) + ".dmp");
    put(stem(i) + ".json");
  }
  prune_old_captures(dir_.path(), dir_.path() / (stem(5) + ".dmp"),
                     [&](const fs::path& p) -> std::optional<uint64_t> {
                       // Group 1 still exists through its json file, which is deleted, while its
                       // unreadable dump stays behind.
                       if (p == alone || p == paired) return std::nullopt;
                       return fs::file_size(p);
                     });
  // Five groups counted (the lone unreadable dump makes none): the two oldest go.
  EXPECT_EQ(names(), (std::vector<std::string>{stem(0) + ".dmp", stem(1) + ".dmp", stem(3) + ".dmp",
                                               stem(3) + ".json", stem(4) + ".dmp", stem(4) + ".json",
                                               stem(5) + ".dmp", stem(5) + ".json"}));
}

TEST_F(Pruning, NamesThatAreNeverTouched) {
  const std::vector<std::string> kept = {
      "Game-Freeze-20240101-000000-000-p1-initial.dmp",
      "game-freeze-20240101-000000-000-p1-initial.DMP",
      "game-freeze-20240101-000000-000-p1-initial.dmp.partial",
      "game-freeze-.txt",
      "game-freez.dmp",
      "launcher.log",
  };
  for (const auto& n : kept) put(n);
  // The link's name fits the capture pattern and would be the oldest group, so it survives because
  // it is a link and not a regular file.
  fs::create_symlink(dir_.path() / "launcher.log", dir_.path() / (stem(0) + ".dmp"));
  for (int i = 1; i <= 5; ++i) put(stem(i) + ".json");  // json alone forms a group
  // The new capture is named by a dump that does not exist; five json files form five groups, and
  // the two oldest go.
  prune_old_captures(dir_.path(), dir_.path() / (stem(5) + ".dmp"));
  std::vector<std::string> expected = kept;
  expected.push_back(stem(0) + ".dmp");
  for (int i = 3; i <= 5; ++i) expected.push_back(stem(i) + ".json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  prune_old_captures(dir_.path() / "missing", dir_.path() / "x.dmp");  // an unreadable folder: nothing
}

}  // namespace
