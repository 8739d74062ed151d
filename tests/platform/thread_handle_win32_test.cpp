// A ThreadHandle keeps the one thread handle it opened for the whole
// suspend, read and resume: tried on a spinning thread of this program whose
// rights are taken away while it is suspended. Windows build only.
#include "platform/game_process.h"
// game_process.h first: it names the Windows constants that windows.h makes macros.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A thread raising a counter until it is told to stop.
class Spinner {
 public:
  Spinner()
      : thread_([this] {
          id_ = ::GetCurrentThreadId();
          while (!stop_) counter_.fetch_add(1, std::memory_order_relaxed);
        }) {
    while (id_ == 0) std::this_thread::sleep_for(1ms);
  }
  ~Spinner() {
    stop_ = true;
    thread_.join();
  }
  DWORD id() const { return id_; }
  // Whether the counter moves within 10 s.
  bool moves() const {
    const uint64_t first = counter_;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      if (counter_ != first) return true;
    }
    return false;
  }
  bool holds() const {
    const uint64_t first = counter_;
    std::this_thread::sleep_for(100ms);
    return counter_ == first;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> id_{0};
  std::atomic<uint64_t> counter_{0};
  std::thread thread_;
};

// Gives the thread a DACL that grants everyone only SYNCHRONIZE, query
// (limited) information and the DACL itself.
bool withdraw_rights(HANDLE thread) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0x160800;;;WD)", SDDL_REVISION_1, &sd,
                                                              nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present &&
            ::SetSecurityInfo(thread, SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  return ok;
}

TEST(ThreadHandleWin32, AThreadWhoseRightsGoWhileSuspendedIsStillResumed) {
  Spinner spinner;
  // Kept apart from the handle under test, so that a failed case still lets
  // the spinner end.
  HANDLE rescue = ::OpenThread(THREAD_SUSPEND_RESUME | WRITE_DAC, FALSE, spinner.id());
  ASSERT_NE(rescue, nullptr) << ::GetLastError();
  auto thread = platform::ThreadHandle::open(::GetCurrentProcessId(), spinner.id());
  ASSERT_TRUE(thread) << thread.error().log_text();
  ASSERT_TRUE(thread->suspend());
  EXPECT_TRUE(spinner.holds()) << "the spinner ran on while suspended";
  ASSERT_TRUE(withdraw_rights(rescue)) << ::GetLastError();
  HANDLE probe = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, spinner.id());
  const bool enforced = probe == nullptr;
  if (probe != nullptr) ::CloseHandle(probe);
  if (!enforced) {
    thread->resume();
    ::CloseHandle(rescue);
    GTEST_SKIP() << "this system grants OpenThread what the thread's DACL refuses (Wine keeps no access "
                    "check on threads)";
  }
  thread->resume();
  const bool ran_on = spinner.moves();
  EXPECT_TRUE(ran_on) << "the spinner stayed suspended";
  if (!ran_on) ::ResumeThread(rescue);
  ::CloseHandle(rescue);
}

}  // namespace
