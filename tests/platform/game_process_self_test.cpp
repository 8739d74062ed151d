// Looking into a process, tried on this test program itself: its threads,
// its modules, its memory map and a read of its own memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/game_process.h"
#include "platform/paths.h"
#include "platform/process_id.h"

namespace {

// Read once, before the tests start. Each case passes it on, so the answers describe a live
// process that the test can check from the inside.
const uint32_t self = platform::current_process_id();

TEST(GameProcessSelf, ThreadSnapshotListsOurThreads) {
  auto threads = platform::list_process_threads(self);
  ASSERT_TRUE(threads) << threads.error().log_text();
  EXPECT_FALSE(threads->empty());
  // Only the front ids are compared, so threads that start or end further down the list between
  // the two snapshots do no harm.
  auto again = platform::list_process_threads(self);
  ASSERT_TRUE(again);
  // The ids are the system's and stay put while the threads run.
  EXPECT_EQ(threads->front(), again->front());
}

TEST(GameProcessSelf, ModuleSnapshotHoldsThisProgram) {
  auto modules = platform::list_process_modules(self);
  ASSERT_TRUE(modules) << modules.error().log_text();
  ASSERT_FALSE(modules->empty());
  const std::string exe = platform::executable_path().value().filename().string();
#ifdef _WIN32
  // The snapshot's own order: the program first.
  EXPECT_EQ(modules->front().name, exe);
#else
  // Here the order is by load address, which need not put the program first, so the entry is
  // looked up by name below.
  EXPECT_TRUE(std::is_sorted(modules->begin(), modules->end(),
                             [](const auto& a, const auto& b) { return a.base < b.base; }));
#endif
  const auto it =
      std::find_if(modules->begin(), modules->end(), [&](const auto& m) { return m.name == exe; });
  ASSERT_NE(it, modules->end()) << exe;
  EXPECT_GT(it->size, 0u);
  // The address of a linked-in function must fall in the half-open range from base to base + size.
  // This holds as long as the platform code is linked into the program and not loaded as a shared
  // library.
  const auto code = reinterpret_cast<uintptr_t>(&platform::list_process_modules);
  EXPECT_TRUE(code >= it->base && code < it->base + it->size) << "our code lies outside our module";
  // Holds for 64-bit builds alone.
  EXPECT_TRUE(platform::is_64bit_process(self));
}

TEST(GameProcessSelf, ReadsItsOwnMemoryAndMapsIt) {
  auto process =
      platform::ProcessHandle::open(self, platform::PROCESS_VM_READ | platform::PROCESS_QUERY_INFORMATION);
  ASSERT_TRUE(process) << process.error().log_text();
  // 12305 bytes: longer than three 4096-byte pages, so the read has to cross page boundaries and
  // stop inside a page.
  std::vector<uint8_t> data(3 * 4096 + 17);
  // The values run 3, 10, 17 and wrap at 256 (index 36 gives 255, index 37 gives 6), so a copy
  // shifted by a few bytes would differ.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const auto address = reinterpret_cast<uintptr_t>(data.data());
  std::vector<uint8_t> copy(data.size());
  EXPECT_EQ(process->read_memory(address, copy), data.size());
  EXPECT_EQ(copy, data);
  std::vector<uint8_t> nothing(16);
  EXPECT_EQ(process->read_memory(0, nothing), 0u);  // the null page is never mapped

  const auto map = process->memory_map();
  ASSERT_FALSE(map.empty());
  // Regions must join without a gap, so unmapped ranges need entries of their own.
  for (size_t i = 1; i < map.size(); ++i) EXPECT_EQ(map[i].base, map[i - 1].base + map[i - 1].size);
  auto region = platform::query_region(map, address);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->state, platform::MEM_COMMIT);
  EXPECT_TRUE(region->protect == platform::PAGE_READWRITE ||
              region->protect == platform::PAGE_EXECUTE_READWRITE)
      << region->protect;
  // A region's end is exclusive: the first address after the last region belongs to none.
  EXPECT_FALSE(platform::query_region(map, map.back().base + map.back().size));
}

TEST(GameProcessSelf, AProcessThatIsNotThereFails) {
  EXPECT_FALSE(platform::ProcessHandle::open(0, platform::PROCESS_VM_READ));
  EXPECT_FALSE(platform::ThreadHandle::open(self, 0));
}

}  // namespace
