// The local stream connection against a peer served from this test: a Unix
// socket in a temp folder, on Windows a named pipe. Every wait ends at its
// deadline, a timed-out read loses nothing that comes later, the reads that
// do not wait do not, and a peer that has gone is an error, never a hang or a
// signal. The pipe-only cases are in local_socket_win32_itest.cpp.
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support/paths.h"

namespace {

using namespace std::chrono_literals;
using util::ErrorCode;
using Clock = std::chrono::steady_clock;

// The server's end of one connection, with blocking calls: the test drives
// it step by step from its own thread.
class Peer {
 public:
  Peer() {
#ifdef _WIN32
    path_ = "\\\\.\\pipe\\mavren-test-" + std::to_string(std::random_device{}());
    // Small buffers, so that a client's large write waits for a reader.
    h_ = ::CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                            4096, 4096, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << ::GetLastError();
#else
    path_ = (dir_.path() / "peer.sock").string();
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
#endif
  }
  ~Peer() {
    hang_up();
  }
  const std::string& path() const {
    return path_;
  }

  // Takes the client that has connected already.
  bool accept() {
#ifdef _WIN32
    return ::ConnectNamedPipe(h_, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
#else
    fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
#endif
  }
  bool send(std::string_view bytes) {
#ifdef _WIN32
    DWORD n = 0;
    return ::WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
#else
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
#endif
  }
  // Reads exactly n bytes; empty when the client went first.
  std::string receive(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
#ifdef _WIN32
      DWORD r = 0;
      if (!::ReadFile(h_, out.data() + done, static_cast<DWORD>(n - done), &r, nullptr)) return {};
#else
      const ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r <= 0) return {};
#endif
      done += static_cast<size_t>(r);
    }
    return out;
  }
  void hang_up() {
#ifdef _WIN32
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
#else
    if (fd_ >= 0) ::close(fd_);
    if (listen_ >= 0) ::close(listen_);
    fd_ = listen_ = -1;
#endif
  }

 private:
  std::string path_;
#ifdef _WIN32
  HANDLE h_ = INVALID_HANDLE_VALUE;
#else
  testsupport::TempDir dir_;
  int listen_ = -1;
  int fd_ = -1;
#endif
};

struct Connected {
  Peer peer;
  platform::LocalSocket client;
  Connected() {
    auto c = platform::LocalSocket::connect(peer.path());
    EXPECT_TRUE(c) << c.error().log_text();
    if (c) client = std::move(*c);
    EXPECT_TRUE(peer.accept());
  }
};

// Polls the non-waiting read until `want` bytes have come (or 5 s passed).
std::string read_until(platform::LocalSocket& s, size_t want) {
  std::string got;
  const auto deadline = Clock::now() + 5s;
  while (got.size() < want && Clock::now() < deadline) {
    auto r = s.read_available(got, want - got.size());
    if (!r) break;
    if (*r == 0) std::this_thread::sleep_for(5ms);
  }
  return got;
}

TEST(LocalSocket, NobodyThereIsNotFound) {
  testsupport::TempDir dir;
#ifdef _WIN32
  const std::string nowhere = "\\\\.\\pipe\\mavren-test-nobody-" + std::to_string(std::random_device{}());
#else
  const std::string nowhere = (dir.path() / "nobody.sock").string();
#endif
  auto c = platform::LocalSocket::connect(nowhere);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, ErrorCode::not_found);
  for (const std::string& bad : {std::string(), std::string("a\0b", 3), std::string(5000, 'x')}) {
    auto r = platform::LocalSocket::connect(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code, ErrorCode::not_found);
  }
}

TEST(LocalSocket, BytesBothWaysAndMovedOwnership) {
  Connected c;
  ASSERT_TRUE(c.client.is_open());
  ASSERT_TRUE(c.client.write_all("hello peer", Clock::now() + 5s));
  EXPECT_EQ(c.peer.receive(10), "hello peer");
  ASSERT_TRUE(c.peer.send("hello client"));
  auto got = c.client.read_exact(12, Clock::now() + 5s);
  ASSERT_TRUE(got) << got.error().log_text();
  EXPECT_EQ(*got, "hello client");

  // A moved-from object is closed; the new owner has the connection.
  platform::LocalSocket moved = std::move(c.client);
  EXPECT_FALSE(c.client.is_open());
  EXPECT_FALSE(c.client.write_all("x", Clock::now() + 1s));
  ASSERT_TRUE(moved.write_all("again", Clock::now() + 5s));
  EXPECT_EQ(c.peer.receive(5), "again");
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(moved.read_exact(1, Clock::now() + 1s));
}

TEST(LocalSocket, ASilentPeerTimesOutAndLaterBytesAreKept) {
  Connected c;
  ASSERT_TRUE(c.peer.send("ab"));
  const auto started = Clock::now();
  auto r = c.client.read_exact(3, started + 300ms);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::timeout);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  // A deadline already past fails at once.
  auto past = c.client.read_exact(1, Clock::now() - 1s);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, ErrorCode::timeout);
  // What comes after the time-outs is read whole.
  ASSERT_TRUE(c.peer.send("later"));
  auto later = c.client.read_exact(5, Clock::now() + 5s);
  ASSERT_TRUE(later) << later.error().log_text();
  EXPECT_EQ(*later, "later");
}

TEST(LocalSocket, AWriteNobodyReadsTimesOut) {
  Connected c;
  // Far more than any socket or pipe buffer holds.
  const std::string big(32 << 20, 'x');
  const auto started = Clock::now();
  auto w = c.client.write_all(big, started + 300ms);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ErrorCode::timeout);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TEST(LocalSocket, ReadsThatDoNotWait) {
  Connected c;
  std::string out;
  const auto started = Clock::now();
  auto none = c.client.read_available(out, 100);
  ASSERT_TRUE(none) << none.error().log_text();
  EXPECT_EQ(*none, 0u);
  auto drained = c.client.drain();
  ASSERT_TRUE(drained);
  EXPECT_EQ(*drained, 0u);
  EXPECT_LT(Clock::now() - started, 200ms);

  // At most `max` bytes; the rest stays for the next read.
  ASSERT_TRUE(c.peer.send("0123456789"));
  EXPECT_EQ(read_until(c.client, 4), "0123");
  EXPECT_EQ(read_until(c.client, 6), "456789");

  // drain() takes everything there is and leaves a working connection.
  ASSERT_TRUE(c.peer.send(std::string(3000, 'd')));
  size_t total = 0;
  for (auto deadline = Clock::now() + 5s; total < 3000 && Clock::now() < deadline;) {
    auto d = c.client.drain();
    ASSERT_TRUE(d) << d.error().log_text();
    total += *d;
    if (*d == 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(total, 3000u);
  ASSERT_TRUE(c.peer.send("next"));
  auto next = c.client.read_exact(4, Clock::now() + 5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "next");
}

TEST(LocalSocket, APeerThatHasGoneIsAnError) {
  struct Case {
    const char* name;
    std::string left;  // what the peer wrote before hanging up
  };
  for (const Case& k : {Case{"nothing left", ""}, Case{"bytes left", "tail"}}) {
    SCOPED_TRACE(k.name);
    {
      // read_available hands over what is left, then reports the close.
      Connected c;
      if (!k.left.empty()) {
        ASSERT_TRUE(c.peer.send(k.left));
      }
      c.peer.hang_up();
      std::string got;
      const auto deadline = Clock::now() + 5s;
      util::Result<size_t> r = 0;
      while (Clock::now() < deadline) {
        r = c.client.read_available(got, 100);
        if (!r) break;
        if (*r == 0) std::this_thread::sleep_for(5ms);
      }
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().code, ErrorCode::timeout);
      EXPECT_EQ(got, k.left);
    }
    {
      // drain() fails even after some data; read_exact fails, and soon.
      Connected c;
      if (!k.left.empty()) {
        ASSERT_TRUE(c.peer.send(k.left));
      }
      c.peer.hang_up();
      util::Result<size_t> d = 0;
      for (auto deadline = Clock::now() + 5s; d && Clock::now() < deadline;) {
        d = c.client.drain();
        if (d) std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(d);
      const auto started = Clock::now();
      auto r = c.client.read_exact(k.left.size() + 1, started + 5s);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().code, ErrorCode::timeout);
      EXPECT_LT(Clock::now() - started, 2s);
    }
    {
      // A write to a peer that has gone fails (no signal ends the test).
      Connected c;
      c.peer.hang_up();
      util::Result<void> w;
      for (int i = 0; i < 100 && w; ++i)
        w = c.client.write_all(std::string(64 * 1024, 'w'), Clock::now() + 5s);
      ASSERT_FALSE(w);
      EXPECT_NE(w.error().code, ErrorCode::timeout);
    }
  }
}

}  // namespace
