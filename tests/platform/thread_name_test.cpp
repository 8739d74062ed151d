// Thread names and stacks as both systems keep them (thread_test.cpp reads
// the names through pthreads on Linux).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/thread.h"

namespace {

TEST(ThreadName, AStartedThreadCarriesItsName) {
  std::string seen;
  {
    auto thread = platform::start_thread("mv-test-name",
                                         [&](std::stop_token) { seen = platform::current_thread_name(); });
    ASSERT_TRUE(thread) << thread.error().log_text();
  }  // joined
  EXPECT_EQ(seen, "mv-test-name");
}

TEST(ThreadName, NamesKeepTheirFirstFifteenBytes) {
  std::string seen;
  platform::run_on_thread_with_stack(1 << 20, [&] {
    platform::set_current_thread_name("mv-a-very-long-thread-name");
    seen = platform::current_thread_name();
  });
  EXPECT_EQ(seen, "mv-a-very-long-");
}

TEST(ThreadName, ALargeStackIsThere) {
  std::atomic<bool> ran{false};
  // 6 MiB on the stack: more than a default Windows thread reserves.
  ASSERT_TRUE(platform::run_on_thread_with_stack(16 << 20, [&] {
    volatile char big[6 << 20];
    std::memset(const_cast<char*>(big), 1, sizeof big);
    ran = big[sizeof big - 1] == 1;
  }));
  EXPECT_TRUE(ran);
}

}  // namespace
