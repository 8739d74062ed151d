// The single-instance transport over the system's own kind of connection (a
// Unix socket in a temp folder; on Windows a named pipe named as the launcher
// names its own): clients are served side by side, what a sender learns
// tells "nobody listens" from every other failure, a second server is kept
// out, and close() returns only once the listener thread is gone. Also the
// process's command line, working folder and immediate exit, read in a child
// started from this test program. The socket files' own cases are in
// instance_posix_itest.cpp, the pipes' in instance_win32_itest.cpp.
#include "platform/instance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;

// The child's part of ProcessArgsFolderAndExitNow, before any test runs:
// writes what it sees to args.txt in its working folder, then ends at once.
// The destructor and the atexit handler must not run.
const bool kChild = [] {
  if (!std::getenv("MAVREN_INSTANCE_CHILD")) return false;
  struct Marker {
    ~Marker() { testsupport::write_file("destructor.txt", "ran"); }
  };
  static Marker marker;
  std::atexit([] { testsupport::write_file("atexit.txt", "ran"); });
  std::string text;
  for (auto& a : platform::process_args()) text += a + "\n";
  text += "cwd=" + platform::current_directory() + "\n";
  testsupport::write_file("args.txt", text);
  platform::exit_now(7);
}();

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> threads;  // the name of the thread each came on
  bool wait_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return messages.size() >= n; });
  }
};

std::unique_ptr<platform::InstanceServer> serve(const std::filesystem::path& path,
                                                std::shared_ptr<Inbox> inbox) {
  auto server = platform::InstanceServer::bind(path);
  EXPECT_TRUE(server) << server.error().log_text();
  if (!server) return nullptr;
  EXPECT_TRUE((*server)->start([inbox](std::string m) {
    std::lock_guard lock(inbox->mutex);
    inbox->messages.push_back(std::move(m));
    inbox->threads.push_back(platform::current_thread_name());
    inbox->cv.notify_all();
  }));
  return std::move(*server);
}

// A client that connects as a second start would, waiting while every pipe
// instance is busy (Windows: the listener makes the next one as a client
// comes).
platform::LocalSocket connect_client(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto s = platform::LocalSocket::connect(path.string());
    if (s || s.error().code != ErrorCode::in_use || std::chrono::steady_clock::now() > deadline) {
      EXPECT_TRUE(s) << s.error().log_text();
      return s ? std::move(*s) : platform::LocalSocket();
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string frame_header(uint32_t size) {
  return std::string(reinterpret_cast<const char*>(&size), 4);
}

class Instance : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
#ifdef _WIN32
  std::filesystem::path path =
      platform::instance_socket_path("mavren-test-" + std::to_string(std::random_device{}()));
#else
  std::filesystem::path path = dir.path() / "test.instance";
#endif
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

TEST_F(Instance, SilentClientsHoldUpNobody) {
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  // Clients that connect and never write, one that stops half-way through.
  std::vector<platform::LocalSocket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(connect_client(path));
  ASSERT_TRUE(silent[0].write_all(frame_header(100) + "half", std::chrono::steady_clock::now() + 1s));
  const auto started = std::chrono::steady_clock::now();
  auto sent = platform::send_to_running_instance(path, R"({"args":["a"]})", 1500ms);
  EXPECT_TRUE(sent) << sent.error().log_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  EXPECT_EQ(inbox->messages[0], R"({"args":["a"]})");
  EXPECT_EQ(inbox->threads[0], "mv-instance");
  // The silent ones are dropped at their deadline.
  for (auto& s : silent) {
    auto r = s.read_exact(1, std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().code, ErrorCode::timeout);
    }
  }
}

TEST_F(Instance, AFullHouseQueuesTheNextStart) {
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  // As many silent clients as are served at once: the next start waits for
  // the first of them to be dropped at its deadline, within its own time.
  std::vector<platform::LocalSocket> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect_client(path));
  for (auto& s : silent) ASSERT_TRUE(s.is_open());
  auto sent = platform::send_to_running_instance(path, "queued", 4s);
  EXPECT_TRUE(sent) << sent.error().log_text();
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  EXPECT_EQ(inbox->messages[0], "queued");
}

TEST_F(Instance, WhatASenderLearns) {
  // Nobody there.
  auto none = platform::send_to_running_instance(path, "x", 1500ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::not_found);

  // A live instance and a message over the limit: refused before sending,
  // and the instance keeps its socket and answers the next one.
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  auto big = platform::send_to_running_instance(
      path, std::string(platform::InstanceServer::MAX_MESSAGE + 1, 'a'), 1500ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::too_large);
  EXPECT_TRUE(
      platform::send_to_running_instance(path, std::string(platform::InstanceServer::MAX_MESSAGE, 'b'), 5s));
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  EXPECT_EQ(inbox->messages[0].size(), platform::InstanceServer::MAX_MESSAGE);

  // A client that announces more than the limit is dropped; the next is served.
  {
    auto s = connect_client(path);
    ASSERT_TRUE(s.write_all(frame_header(platform::InstanceServer::MAX_MESSAGE + 1),
                            std::chrono::steady_clock::now() + 1s));
    EXPECT_FALSE(s.read_exact(1, std::chrono::steady_clock::now() + 5s));
  }
  EXPECT_TRUE(platform::send_to_running_instance(path, "", 1500ms));
  ASSERT_TRUE(inbox->wait_count(2, 5s));
  EXPECT_EQ(inbox->messages[1], "");

  // The acknowledgement comes only for a whole message: one that stops
  // half-way hears nothing before its deadline.
  {
    auto s = connect_client(path);
    ASSERT_TRUE(s.write_all(frame_header(10) + "12345", std::chrono::steady_clock::now() + 1s));
    auto early = s.read_exact(1, std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, ErrorCode::timeout);
    ASSERT_TRUE(s.write_all("67890", std::chrono::steady_clock::now() + 1s));
    auto ack = s.read_exact(1, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(ack) << ack.error().log_text();
    EXPECT_EQ(*ack, std::string(1, platform::InstanceServer::ACK));
  }
  ASSERT_TRUE(inbox->wait_count(3, 5s));
  EXPECT_EQ(inbox->messages[2], "1234567890");
}

TEST_F(Instance, ASecondServerIsKeptOutUntilTheFirstCloses) {
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  auto second = platform::InstanceServer::bind(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::in_use);
  // Also before the first one's listener has started.
  auto idle = platform::InstanceServer::bind(path);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().code, ErrorCode::in_use);

  // Messages still reach the first, then the path is free again.
  EXPECT_TRUE(platform::send_to_running_instance(path, "first", 1500ms));
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  server->close();
  auto inbox2 = std::make_shared<Inbox>();
  auto after = serve(path, inbox2);
  ASSERT_TRUE(after);
  EXPECT_TRUE(platform::send_to_running_instance(path, "second", 1500ms));
  ASSERT_TRUE(inbox2->wait_count(1, 5s));
  EXPECT_EQ(inbox2->messages[0], "second");
}

TEST_F(Instance, CloseReturnsOnlyOnceTheListenerIsGone) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto server = platform::InstanceServer::bind(path);
    ASSERT_TRUE(server) << server.error().log_text();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    ASSERT_TRUE((*server)->start([alive](std::string) {}));
    alive.reset();
    (*server)->close();
    // The listener and its callback are gone with it: its descriptor number
    // can be handed out again without the old thread touching it.
    EXPECT_TRUE(watch.expired());
#ifndef _WIN32
    EXPECT_FALSE(std::filesystem::exists(path));
#endif
    auto after = platform::send_to_running_instance(path, "x", 200ms);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ErrorCode::not_found);
  }
  // A server closed before its listener ever started lets go as well.
  auto unstarted = platform::InstanceServer::bind(path);
  ASSERT_TRUE(unstarted);
  (*unstarted)->close();
  EXPECT_EQ(platform::send_to_running_instance(path, "x", 200ms).error().code, ErrorCode::not_found);
  EXPECT_TRUE(platform::InstanceServer::bind(path));
}

TEST(InstanceProcess, ProcessArgsFolderAndExitNow) {
  testsupport::TempDir dir;
  auto self = platform::executable_path();
  ASSERT_TRUE(self) << self.error().log_text();
  const std::vector<std::string> args = {"plain", "with space", "quo\"te", "", "tail\\", "ünïcødé ✓"};
  auto child = platform::start_process(
      {.program = *self, .args = args, .working_dir = dir.path(), .env = {{"MAVREN_INSTANCE_CHILD", "1"}}});
  ASSERT_TRUE(child) << child.error().log_text();
  auto code = child->wait_exit();
  ASSERT_TRUE(code) << code.error().log_text();
  EXPECT_EQ(*code, 7u);

  const std::string text = testsupport::read_whole_file(dir.path() / "args.txt");
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << text;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), args.size() + 2) << text;
  EXPECT_EQ(std::filesystem::path(lines[0]).filename(), self->filename());
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 1], args[i]) << i;
  ASSERT_TRUE(lines.back().starts_with("cwd="));
  const std::string cwd = lines.back().substr(4);
  EXPECT_TRUE(
      std::filesystem::equivalent(std::filesystem::path(std::u8string(cwd.begin(), cwd.end())), dir.path()))
      << cwd;
  // Ended at once: no static destructor, no atexit handler.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "destructor.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "atexit.txt"));
}

}  // namespace
