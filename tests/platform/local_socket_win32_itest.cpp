// What only the named-pipe client has: a pipe whose every instance is taken
// fails at once (never a wait in WaitNamedPipeW), Discord's form of the name
// reaches the pipe, a path to a plain file is no connection, and a peer's zero-length writes neither end a
// read nor hold it past its deadline.
#include <windows.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/local_socket.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;
using Clock = std::chrono::steady_clock;

std::string fresh_pipe_name() {
  return "\\\\.\\pipe\\mavren-test-" + std::to_string(std::random_device{}());
}

HANDLE make_pipe(const std::string& name) {
  return ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                            1, 4096, 4096, 0, nullptr);
}

TEST(LocalSocketPipe, EveryInstanceBusyFailsAtOnce) {
  const std::string name = fresh_pipe_name();
  HANDLE server = make_pipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto first = platform::LocalSocket::connect(name);
  ASSERT_TRUE(first) << first.error().log_text();
  const auto started = Clock::now();
  auto second = platform::LocalSocket::connect(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::in_use) << second.error().log_text();
  EXPECT_LT(Clock::now() - started, 500ms);
  ::CloseHandle(server);
}

TEST(LocalSocketPipe, TheDiscordFormOfTheNameReachesThePipe) {
  // discord_ipc_socket_paths() names the pipes \\?\pipe\..., servers make \\.\pipe\...
  const std::string suffix = "mavren-test-" + std::to_string(std::random_device{}());
  HANDLE server = make_pipe("\\\\.\\pipe\\" + suffix);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto c = platform::LocalSocket::connect("\\\\?\\pipe\\" + suffix);
  ASSERT_TRUE(c) << c.error().log_text();
  ASSERT_TRUE(::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_TRUE(c->write_all("hi", Clock::now() + 5s));
  char buf[2];
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(server, buf, 2, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "hi");
  ::CloseHandle(server);
}

TEST(LocalSocketPipe, APlainFileIsNoConnection) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "not-a-pipe";
  testsupport::write_file(file, "data");
  auto c = platform::LocalSocket::connect(file.string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, ErrorCode::invalid);
}

TEST(LocalSocketPipe, ZeroLengthWritesEndNoRead) {
  const std::string name = fresh_pipe_name();
  HANDLE server = make_pipe(name);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  auto c = platform::LocalSocket::connect(name);
  ASSERT_TRUE(c) << c.error().log_text();
  ASSERT_TRUE(::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED);
  DWORD n = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(::WriteFile(server, "", 0, &n, nullptr));
  ASSERT_TRUE(::WriteFile(server, "ab", 2, &n, nullptr));
  // Two bytes of three: the empty writes are neither data nor an end.
  auto r = c->read_exact(3, Clock::now() + 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::timeout);
  ASSERT_TRUE(::WriteFile(server, "xyz", 3, &n, nullptr));
  auto whole = c->read_exact(3, Clock::now() + 5s);
  ASSERT_TRUE(whole) << whole.error().log_text();
  EXPECT_EQ(*whole, "xyz");
  ::CloseHandle(server);
}

}  // namespace
