// The single-instance transport's socket file (POSIX alone): a file nobody
// listens on, a listener that never answers, and close() leaving a socket
// that another copy has put in its place. instance_itest.cpp holds the cases
// of both systems.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/instance.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;

ino_t inode_of(const std::filesystem::path& p) {
  struct stat sb {};
  return ::stat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// A socket bound at `path`, listening or not, that never answers.
int bound_socket(const std::filesystem::path& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

std::unique_ptr<platform::InstanceServer> serve(const std::filesystem::path& path,
                                                std::function<void(std::string)> on_message) {
  auto server = platform::InstanceServer::bind(path);
  EXPECT_TRUE(server) << server.error().log_text();
  if (!server) return nullptr;
  EXPECT_TRUE((*server)->start(std::move(on_message)));
  return std::move(*server);
}

class InstanceSocket : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::filesystem::path path = dir.path() / "test.instance";
};

TEST_F(InstanceSocket, AStaleFileIsNobodyAndAMuteListenerIsNoTakeOver) {
  // A socket file nobody listens on (a launcher that ended without cleaning up).
  ::close(bound_socket(path, false));
  auto stale = platform::send_to_running_instance(path, "x", 1500ms);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, ErrorCode::not_found);
  std::filesystem::remove(path);

  // A listener that never answers: no take-over.
  const int fd = bound_socket(path, true);
  auto mute = platform::send_to_running_instance(path, "x", 300ms);
  ASSERT_FALSE(mute);
  EXPECT_EQ(mute.error().code, ErrorCode::timeout);
  ::close(fd);
}

TEST_F(InstanceSocket, ARefusedMessageLeavesTheSocketInPlace) {
  auto server = serve(path, [](std::string) {});
  ASSERT_TRUE(server);
  const ino_t inode = inode_of(path);
  auto big = platform::send_to_running_instance(
      path, std::string(platform::InstanceServer::MAX_MESSAGE + 1, 'a'), 1500ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ErrorCode::too_large);
  EXPECT_EQ(inode_of(path), inode);
}

TEST_F(InstanceSocket, CloseLeavesASocketThatIsNoLongerOurs) {
  auto server = serve(path, [](std::string) {});
  ASSERT_TRUE(server);
  // Another copy removed ours and took the path over.
  std::filesystem::remove(path);
  auto other = serve(path, [](std::string) {});
  ASSERT_TRUE(other);
  server->close();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(platform::send_to_running_instance(path, "still here", 1500ms));
}

}  // namespace
