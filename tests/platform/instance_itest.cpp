// The single-instance transport over a real Unix socket in a temp folder:
// clients are served side by side, what a sender learns tells "nobody
// listens" from every other failure, and close() returns only once the
// listener thread is gone.
#include "platform/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;

struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> messages;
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
    inbox->cv.notify_all();
  }));
  return std::move(*server);
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

class Instance : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "test.instance";
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

TEST_F(Instance, SilentClientsHoldUpNobody) {
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  // Clients that connect and never write, one that stops half-way through.
  std::vector<platform::LocalSocket> silent;
  for (int i = 0; i < 4; ++i) {
    auto s = platform::LocalSocket::connect(path.string());
    ASSERT_TRUE(s);
    silent.push_back(std::move(*s));
  }
  const uint32_t size = 100;
  ASSERT_TRUE(silent[0].write_all(std::string(reinterpret_cast<const char*>(&size), 4) + "half",
                                  std::chrono::steady_clock::now() + 1s));
  const auto started = std::chrono::steady_clock::now();
  auto sent = platform::send_to_running_instance(path, R"({"args":["a"]})", 1500ms);
  EXPECT_TRUE(sent) << sent.error().log_text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  EXPECT_EQ(inbox->messages[0], R"({"args":["a"]})");
  // The silent ones are dropped at their deadline.
  for (auto& s : silent) {
    auto r = s.read_exact(1, std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().code, ErrorCode::timeout);
    }
  }
}

TEST_F(Instance, WhatASenderLearns) {
  // No socket file.
  auto none = platform::send_to_running_instance(path, "x", 1500ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, ErrorCode::not_found);

  // A socket file nobody listens on (a launcher that ended without cleaning up).
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = platform::send_to_running_instance(path, "x", 1500ms);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::not_found);
  std::filesystem::remove(path);

  // A listener that never answers: no take-over.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    auto mute = platform::send_to_running_instance(path, "x", 300ms);
    ASSERT_FALSE(mute);
    EXPECT_EQ(mute.error().code, ErrorCode::timeout);
    ::close(fd);
    std::filesystem::remove(path);
  }

  // A live instance and a message over the limit: refused before sending,
  // and the instance keeps its socket and answers the next one.
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  const ino_t inode = inode_of(path);
  auto big = platform::send_to_running_instance(
      path, std::string(platform::InstanceServer::MAX_MESSAGE + 1, 'a'), 1500ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::too_large);
  EXPECT_EQ(inode_of(path), inode);
  EXPECT_TRUE(
      platform::send_to_running_instance(path, std::string(platform::InstanceServer::MAX_MESSAGE, 'b'), 5s));
  ASSERT_TRUE(inbox->wait_count(1, 5s));
  EXPECT_EQ(inbox->messages[0].size(), platform::InstanceServer::MAX_MESSAGE);

  // A client that announces more than the limit is dropped; the next is served.
  {
    auto s = platform::LocalSocket::connect(path.string());
    ASSERT_TRUE(s);
    const uint32_t size = platform::InstanceServer::MAX_MESSAGE + 1;
    ASSERT_TRUE(s->write_all(std::string(reinterpret_cast<const char*>(&size), 4),
                             std::chrono::steady_clock::now() + 1s));
    EXPECT_FALSE(s->read_exact(1, std::chrono::steady_clock::now() + 5s));
  }
  EXPECT_TRUE(platform::send_to_running_instance(path, "", 1500ms));
  ASSERT_TRUE(inbox->wait_count(2, 5s));
  EXPECT_EQ(inbox->messages[1], "");
}

TEST_F(Instance, CloseReturnsOnlyOnceTheListenerIsGone) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto server = platform::InstanceServer::bind(path);
    ASSERT_TRUE(server);
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    ASSERT_TRUE((*server)->start([alive](std::string) {}));
    alive.reset();
    (*server)->close();
    // The listener and its callback are gone with it: its descriptor number
    // can be handed out again without the old thread touching it.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(std::filesystem::exists(path));
    auto after = platform::send_to_running_instance(path, "x", 200ms);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, ErrorCode::not_found);
  }
}

TEST_F(Instance, CloseLeavesASocketThatIsNoLongerOurs) {
  auto server = serve(path, inbox);
  ASSERT_TRUE(server);
  // Another copy removed ours and took the path over.
  std::filesystem::remove(path);
  auto other = serve(path, inbox);
  ASSERT_TRUE(other);
  server->close();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(platform::send_to_running_instance(path, "still here", 1500ms));
}

}  // namespace
