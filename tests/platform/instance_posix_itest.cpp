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
#include <random>

#include "platform/instance.h"
#include "support/other_user.h"
#include "support/paths.h"
#include "support/scoped_env.h"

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

// A listener of another user at the socket's address (the place shared, or
// the file made ours by root afterwards) gets not one byte of the command
// line: the sender asks whose it is first.
TEST(InstanceOtherUser, TheSenderNeverWritesToAnotherUsersListener) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  for (const bool chowned : {false, true}) {
    SCOPED_TRACE(chowned ? "socket file handed to us, listener theirs" : "socket file theirs");
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 01777);
    const std::string path = (dir.path() / "app.instance").string();
    auto listener = other.listen_at(path);
    ASSERT_TRUE(listener.ready()) << "the other user's listener did not start";
    if (chowned) {
      ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), ::getegid()), 0);
    }
    auto sent =
        platform::send_to_running_instance(path, R"({"args":["mavren://auth/callback?code=c"]})", 1500ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, ErrorCode::refused) << sent.error().log_text();
    EXPECT_EQ(listener.end(), 0) << "the other user's listener received bytes";
  }
}

// With no runtime folder the socket lives in /tmp, in a folder of our own
// made 0700; one that another user made first (or any folder open to others)
// is refused with a detail that names it, never used.
TEST(InstanceOtherUser, TheTmpFolderMustBeOursAlone) {
  testsupport::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string id = "mavren-test-" + std::to_string(std::random_device{}());
  const auto folder = std::filesystem::path("/tmp") / (id + "-" + std::to_string(::getuid()));
  auto place = platform::instance_socket_place(id);
  ASSERT_TRUE(place) << place.error().log_text();
  EXPECT_EQ(*place, folder / (id + ".instance"));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Ours, but opened to others.
  ::chmod(folder.c_str(), 0777);
  auto open = platform::instance_socket_place(id);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().code, ErrorCode::refused);
  std::filesystem::remove(folder);

  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  const std::string squatted = folder.string();
  ASSERT_EQ(other.run([&] { return ::mkdir(squatted.c_str(), 0700) == 0 ? 0 : 1; }), 0);
  auto taken = platform::instance_socket_place(id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ErrorCode::refused);
  EXPECT_NE(taken.error().detail.find(squatted), std::string::npos) << taken.error().detail;
  EXPECT_NE(taken.error().detail.find("of user " + std::to_string(other.uid())), std::string::npos)
      << taken.error().detail;
  std::filesystem::remove(folder);
}

}  // namespace
