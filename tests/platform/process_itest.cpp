#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits (with a deadline) until `file` holds a complete line.
std::optional<std::string> wait_for_line(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(Process, DetachedChildLeadsItsOwnSession) {
  testsupport::TempDir dir;
  auto out = dir.path() / "sid";
  // Field 6 of /proc/<pid>/stat is the session id; $$ is the shell's pid.
  auto pid = platform::spawn_detached(
      "/bin/sh", {"-c", "set -- $(cat /proc/$$/stat); echo \"$$ $6\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                  out.string()});
  ASSERT_TRUE(pid) << pid.error().message;
  auto line = wait_for_line(out);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::to_string(*pid) + " " + std::to_string(*pid));
}

TEST(Process, MissingProgramFails) {
  auto r = platform::spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/program"), std::string::npos);
  platform::SpawnOptions path_search;
  path_search.search_path = true;
  EXPECT_FALSE(platform::spawn_program("mavren-no-such-program", {}, path_search));
}

TEST(Process, WaitReportsExitCodesSignalsAndTimeouts) {
  auto exits = platform::spawn_program("/bin/sh", {"-c", "exit 7"}, {});
  ASSERT_TRUE(exits);
  auto e = platform::wait_child_for(*exits, 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exit_code, 7);

  auto sleeps = platform::spawn_program("/bin/sleep", {"30"}, {});
  ASSERT_TRUE(sleeps);
  EXPECT_FALSE(platform::wait_child_for(*sleeps, 50ms));
  kill(*sleeps, SIGKILL);
  auto killed = platform::wait_child_for(*sleeps, 10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGKILL);
}

TEST(Process, ChildrenInheritNoStrayDescriptors) {
  testsupport::TempDir dir;
  // A descriptor someone forgot to mark close-on-exec.
  int fd = ::open((dir.path() / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 3);
  auto out = dir.path() / "seen";
  auto pid = platform::spawn_program(
      "/bin/sh",
      {"-c", "if [ -e /dev/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi > \"$0\"",
       out.string()},
      {});
  ::close(fd);
  ASSERT_TRUE(pid);
  auto e = platform::wait_child_for(*pid, 10s);
  ASSERT_TRUE(e);
  EXPECT_EQ(wait_for_line(out), "closed");
}

}  // namespace
