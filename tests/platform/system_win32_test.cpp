// Facilities whose Windows behaviour has no Linux counterpart to share cases
// with: the window table, wait chains, and the file version reader checked
// against the system's own GetFileVersionInfoW. Windows build only.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/discord.h"
#include "platform/file_version.h"
#include "platform/wait_chain.h"
#include "platform/window_table.h"
#include "util/random.h"

namespace {

// The class is registered under a random name, so the lookup should match nothing but the window
// made here. The same table is asked again after the window is destroyed, when the id it returned
// has gone stale.
TEST(WindowTableWin32, ListsAWindowOfItsClassAndItIsNotHung) {
  const std::string name = "MAVREN-test-" + util::uuid_v4();
  // Copying char by char widens correctly only for ASCII, which the prefix and a UUID are.
  const std::wstring wide(name.begin(), name.end());
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = wide.c_str();
  ASSERT_NE(::RegisterClassW(&wc), 0) << ::GetLastError();
  HWND window = ::CreateWindowExW(0, wide.c_str(), L"test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
  // Wine without a display has no window driver.
  if (window == nullptr)
    GTEST_SKIP() << "no window can be created here (no display driver; error " << ::GetLastError() << ")";
  const auto& table = platform::system_window_table();
  const auto found = table.windows_of_class(name);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, reinterpret_cast<uintptr_t>(window));
  EXPECT_EQ(found[0].process_id, ::GetCurrentProcessId());
  EXPECT_EQ(found[0].thread_id, ::GetCurrentThreadId());
  EXPECT_FALSE(table.is_hung(found[0].id));
  ::DestroyWindow(window);
  EXPECT_TRUE(table.windows_of_class(name).empty());
  EXPECT_FALSE(table.is_hung(found[0].id));  // gone is not hung
  EXPECT_FALSE(table.is_hung(0));
  EXPECT_TRUE(table.windows_of_class("").empty());
  ::UnregisterClassW(wide.c_str(), wc.hInstance);
}

TEST(WaitChainWin32, ARunningThreadIsTheChainsOnlyNode) {
  auto session = platform::WaitChainSession::open();
  // Two skips are needed: a system can lack the feature when the session opens, or accept the
  // session and fail only at the query.
  if (!session && session.error().code == util::ErrorCode::unavailable)
    GTEST_SKIP() << "Wait Chain Traversal is not implemented here: " << session.error().message;
  ASSERT_TRUE(session) << session.error().log_text();
  auto chain = session->thread_wait_chain(::GetCurrentThreadId(), 16);
  if (!chain &&
      chain.error().detail.find("(os error 120)") != std::string::npos)  // ERROR_CALL_NOT_IMPLEMENTED
    GTEST_SKIP() << "GetThreadWaitChain is not implemented here: " << chain.error().message;
  ASSERT_TRUE(chain) << chain.error().log_text();
  // The vector keeps the 16 entries asked for; count tells how many of them are filled, so it is
  // checked before nodes[0] is read.
  EXPECT_EQ(chain->nodes.size(), 16u);
  ASSERT_GE(chain->count, 1u);
  EXPECT_EQ(chain->nodes[0].object_type, 8);  // WctThreadType
  EXPECT_EQ(chain->nodes[0].thread_id, ::GetCurrentThreadId());
  EXPECT_FALSE(chain->cycle);
}

// Both sides fetch the version block of kernel32.dll, but only the root value is compared, byte
// for byte.
TEST(FileVersionWin32, OurReaderAgreesWithTheSystems) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::filesystem::path dll = std::filesystem::path(system) / L"kernel32.dll";
  const DWORD size = ::GetFileVersionInfoSizeW(dll.c_str(), nullptr);
  if (size == 0) GTEST_SKIP() << "this system's kernel32.dll has no version resource";
  std::string theirs(size, '\0');
  ASSERT_TRUE(::GetFileVersionInfoW(dll.c_str(), 0, size, theirs.data()));
  void* fixed = nullptr;
  UINT fixed_size = 0;
  // The backslash selects the root block. The pointer returned points into theirs, so that buffer
  // must stay alive and unresized until the comparison.
  ASSERT_TRUE(::VerQueryValueW(theirs.data(), L"\\", &fixed, &fixed_size));

  const uint32_t ours_size = platform::file_version_info_size(dll);
  ASSERT_GT(ours_size, 0u);
  auto ours = platform::file_version_info(dll, ours_size);
  ASSERT_TRUE(ours);
  auto root = platform::version_root_value(*ours);
  ASSERT_TRUE(root);
  // Equal sizes must be settled first: std::equal takes its length from root alone and would read
  // past the system's value if ours were longer.
  ASSERT_EQ(root->size(), fixed_size);
  EXPECT_TRUE(std::equal(root->begin(), root->end(), static_cast<const uint8_t*>(fixed)));
}

TEST(DiscordWin32, TheClientsPipesInOrder) {
  const auto paths = platform::discord_ipc_socket_paths();
  ASSERT_EQ(paths.size(), 10u);
  // Unescaped, this path is \\?\pipe\discord-ipc-0; the ten entries start at 0 and end at 9.
  EXPECT_EQ(paths.front(), "\\\\?\\pipe\\discord-ipc-0");
  EXPECT_EQ(paths.back(), "\\\\?\\pipe\\discord-ipc-9");
}

}  // namespace
