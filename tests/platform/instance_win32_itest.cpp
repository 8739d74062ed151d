// What only the single-instance pipe has: its name, its DACL, and a
// sender's answers from peers that are pipes made here (one that never
// answers, one that hangs up without the acknowledgement, one that answers
// something else). instance_itest.cpp holds the cases of both systems.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "platform/instance.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;

std::wstring user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid));
  std::wstring text = sid ? sid : L"";
  ::LocalFree(sid);
  return text;
}

std::string fresh_id() {
  return "mavren-test-" + std::to_string(std::random_device{}());
}

TEST(InstancePipe, NamedAfterTheIdentifierAndTheUser) {
  const std::wstring sid = user_sid();
  ASSERT_TRUE(sid.starts_with(L"S-1-"));
  EXPECT_EQ(platform::instance_socket_path("com.example.app").native(),
            L"\\\\.\\pipe\\com.example.app-" + sid + L".instance");
  // A backslash would be a path inside the pipe file system.
  EXPECT_EQ(platform::instance_socket_path("a\\b").native(), L"\\\\.\\pipe\\a_b-" + sid + L".instance");
}

TEST(InstancePipe, OnlyTheCurrentUserIsAdmitted) {
  const auto path = platform::instance_socket_path(fresh_id());
  auto server = platform::InstanceServer::bind(path);
  ASSERT_TRUE(server) << server.error().log_text();
  // The pipe's first instance is still free: a client may read its DACL.
  HANDLE client =
      ::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd);
  ::CloseHandle(client);
  ASSERT_EQ(got, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* sid = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid));
  EXPECT_EQ(std::wstring(sid), user_sid());
  ::LocalFree(sid);
  ::LocalFree(sd);
}

bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(InstancePipe, APipeMadeElsewhereKeepsTheServerOut) {
  if (under_wine())
    GTEST_SKIP() << "Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE: it makes one more instance of the "
                    "existing pipe (the launcher's own second server is kept out by its named event)";
  const auto path = platform::instance_socket_path(fresh_id());
  HANDLE squatter = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE) << ::GetLastError();
  auto server = platform::InstanceServer::bind(path);
  ::CloseHandle(squatter);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().code, ErrorCode::in_use);
}

// A pipe made here at `path` that takes one client and does `answer` with it.
struct FakeInstance {
  HANDLE pipe;
  std::jthread thread;
  FakeInstance(const std::filesystem::path& path, std::function<void(HANDLE)> answer)
      : pipe(::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                0, nullptr)) {
    EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    thread = std::jthread([this, answer = std::move(answer)] {
      if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED) answer(pipe);
    });
  }
  ~FakeInstance() {
    thread.join();
    ::CloseHandle(pipe);
  }
};

std::string read_frame(HANDLE pipe) {
  uint32_t size = 0;
  DWORD n = 0;
  if (!::ReadFile(pipe, &size, 4, &n, nullptr) || n != 4) return {};
  std::string body(size, '\0');
  for (DWORD done = 0; done < size; done += n)
    if (!::ReadFile(pipe, body.data() + done, size - done, &n, nullptr)) return {};
  return body;
}

TEST(InstancePipe, WhatASenderLearnsFromOtherPeers) {
  struct Case {
    const char* name;
    std::function<void(HANDLE)> answer;
    ErrorCode expected;
  };
  const Case cases[] = {
      // Connected but never answering: no take-over.
      {"mute", [](HANDLE) { std::this_thread::sleep_for(800ms); }, ErrorCode::timeout},
      // Took the message and went: the running one is gone mid-way.
      {"hangs up",
       [](HANDLE p) {
         read_frame(p);
         ::DisconnectNamedPipe(p);
       },
       ErrorCode::failed},
      // Answered something else.
      {"says no",
       [](HANDLE p) {
         read_frame(p);
         DWORD n = 0;
         ::WriteFile(p, "n", 1, &n, nullptr);
         ::FlushFileBuffers(p);
       },
       ErrorCode::refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = platform::instance_socket_path(fresh_id());
    FakeInstance peer(path, c.answer);
    auto sent = platform::send_to_running_instance(path, "message", 300ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, c.expected) << sent.error().log_text();
  }
}

}  // namespace
