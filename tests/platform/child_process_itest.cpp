// Child processes with a working folder and environment, waits on a child
// together with named events, the events themselves (also signalled from
// another process), and the kill-on-close job, ended by SIGKILL of its owner.
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/named_event.h"
#include "support/paths.h"
#include "support/scoped_env.h"

// The specs name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// True when process `pid` (not necessarily ours) ends within `timeout`.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return n == 1;
}

// A private event folder per test.
struct EventFolder {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST(ChildProcess, RunsInItsFolderWithTheAddedEnvironmentAndNoInheritedDescriptors) {
  testsupport::TempDir dir;
  const auto out = dir.path() / "out";
  testsupport::ScopedEnv inherited("MAVREN_INHERITED", "from the launcher");
  testsupport::ScopedEnv replaced("MAVREN_REPLACED", "old");
  // A descriptor without close-on-exec, as a careless library leaves one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  platform::ProcessSpec spec{
      .program = "/bin/sh",
      .args = {"-c",
               "pwd > \"$0\"; echo \"$MAVREN_INHERITED|$MAVREN_REPLACED|$MAVREN_NEW\" >> \"$0\"; "
               "ls /proc/self/fd | tr '\\n' ' ' >> \"$0\"; read x; echo \"stdin:$x\" >> \"$0\"; exit 7",
               out.string()},
      .working_dir = dir.path(),
      .env = {{"MAVREN_REPLACED", "new"}, {"MAVREN_NEW", "a=b"}},
  };
  auto child = platform::start_process(spec);
  ::close(leaked);
  ASSERT_TRUE(child) << child.error().log_text();
  EXPECT_GT(child->id(), 0u);
  EXPECT_FALSE(child->in_job());
  auto code = child->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  // The listing shows 0-2 and the descriptor ls itself opened to list them.
  EXPECT_EQ(testsupport::read_whole_file(out),
            dir.path().string() + "\nfrom the launcher|new|a=b\n0 1 2 3 stdin:\n");
}

TEST(ChildProcess, FailuresAnswerTheSystemsText) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    platform::ProcessSpec spec;
    std::string message;
  };
  const Case cases[] = {
      {"no program",
       {.program = dir.path() / "csgo.exe", .working_dir = dir.path()},
       "No such file or directory (os error 2)"},
      {"no folder",
       {.program = "/bin/true", .working_dir = dir.path() / "gone"},
       "No such file or directory (os error 2)"},
      {"not executable",
       {.program = dir.path(), .working_dir = dir.path()},
       "Permission denied (os error 13)"},
      {"bad variable", {.program = "/bin/true", .env = {{"A=B", "x"}}}, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = platform::start_process(c.spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, util::ErrorCode::io);
    EXPECT_EQ(child.error().message, c.message);
  }
}

TEST(ChildProcess, ASignalEndsWith128PlusItsNumber) {
  auto child = platform::start_process({.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(child);
  auto code = child->wait_exit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGTERM);
  EXPECT_EQ(child->wait_exit(), 128u + SIGTERM);  // asked again, the same answer
}

TEST(NamedEvent, AutoResetSignalsThatCountOnce) {
  EventFolder folder;
  const std::string name = "Local\\MAVREN.Ormolind.0123456789abcdef0123456789abcdef.Report";
  auto event = platform::NamedEvent::create(name);
  ASSERT_TRUE(event) << event.error().log_text();
  const auto file =
      folder.dir.path() / "mavren-events" / "Local%5CMAVREN.Ormolind.0123456789abcdef0123456789abcdef.Report";
  EXPECT_TRUE(fs::is_fifo(file));
  EXPECT_EQ(fs::status(folder.dir.path() / "mavren-events").permissions() & fs::perms::all,
            fs::perms::owner_all);

  EXPECT_EQ(event->wait(0ms), false);  // not signalled at first
  auto opened = platform::NamedEvent::open(name);
  ASSERT_TRUE(opened) << opened.error().log_text();
  ASSERT_TRUE(opened->set());
  ASSERT_TRUE(opened->set());
  EXPECT_EQ(event->wait(1s), true);
  EXPECT_EQ(event->wait(20ms), false);  // both signals were one
  EXPECT_FALSE(opened->wait(0ms));      // only the creator waits

  // A creator's event goes with it: it can no longer be opened, and setting
  // through a handle opened before is an error, not a crash by SIGPIPE.
  event = platform::NamedEvent();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(platform::NamedEvent::open(name).error().code, util::ErrorCode::not_found);
  EXPECT_FALSE(opened->set());

  for (const std::string& bad : {std::string(), std::string(201, 'a')})
    EXPECT_EQ(platform::NamedEvent::create(bad).error().code, util::ErrorCode::invalid);
}

TEST(NamedEvent, ALiveEventIsNotTakenOverAndAStaleOneIsReplaced) {
  EventFolder folder;
  auto first = platform::NamedEvent::create("Local\\x");
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::NamedEvent::create("Local\\x").error().code, util::ErrorCode::in_use);
  // A FIFO left by a creator that was killed.
  first = platform::NamedEvent();
  ASSERT_EQ(::mkfifo((folder.dir.path() / "mavren-events" / "Local%5Cx").c_str(), 0600), 0);
  auto again = platform::NamedEvent::create("Local\\x");
  ASSERT_TRUE(again) << again.error().log_text();

  // A folder others may write to is refused.
  testsupport::TempDir open_dir;
  fs::create_directory(open_dir.path() / "mavren-events");
  fs::permissions(open_dir.path() / "mavren-events", fs::perms::all);
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", open_dir.path().string());
  EXPECT_EQ(platform::NamedEvent::create("Local\\y").error().code, util::ErrorCode::refused);
}

TEST(WaitAny, TheFirstReadyInOrderAndTheChildsEnd) {
  EventFolder folder;
  auto stop = platform::NamedEvent::create("Local\\stop");
  auto report = platform::NamedEvent::create("Local\\report");
  ASSERT_TRUE(stop && report);
  testsupport::TempDir dir;
  const auto go = dir.path() / "go";
  auto child = platform::start_process(
      {.program = "/bin/sh",
       .args = {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exit 3", go.string()}});
  ASSERT_TRUE(child);
  const std::vector<platform::NamedEvent*> events{&*stop, &*report};

  EXPECT_EQ(platform::wait_any(*child, events, 20ms).value(), std::nullopt);
  ASSERT_TRUE(platform::NamedEvent::open("Local\\report")->set());
  EXPECT_EQ(platform::wait_any(*child, events, 5s).value(), std::optional<size_t>(2));
  // Both signalled: the stop event comes first, then the report.
  ASSERT_TRUE(report->set());
  ASSERT_TRUE(stop->set());
  EXPECT_EQ(platform::wait_any(*child, events, 5s).value(), std::optional<size_t>(1));
  EXPECT_EQ(platform::wait_any(*child, events, 5s).value(), std::optional<size_t>(2));

  // A signal from another process, in a thread-free child of this test.
  const pid_t setter = ::fork();
  if (setter == 0) {
    auto e = platform::NamedEvent::open("Local\\stop");
    ::_exit(e && e->set() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(setter, &status, 0), setter);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::wait_any(*child, events, 5s).value(), std::optional<size_t>(1));

  { std::ofstream(go.string()) << "go"; }
  EXPECT_EQ(platform::wait_any(*child, events, 10s).value(), std::optional<size_t>(0));
  // The child's end stays visible until it is reaped.
  EXPECT_EQ(platform::wait_any(*child, events, 0ms).value(), std::optional<size_t>(0));
  EXPECT_EQ(child->wait_exit(), 3u);
}

TEST(KillOnCloseJob, ChildrenDieWithTheJob) {
  auto job = platform::KillOnCloseJob::create();
  ASSERT_TRUE(job);
  auto child = (*job)->start_process({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(child) << child.error().log_text();
  EXPECT_TRUE(child->in_job());
  // The job's thread that started it is gone only with the job.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(platform::wait_any(*child, {}, 0ms).value());
  job->reset();
  EXPECT_EQ(platform::wait_any(*child, {}, 5s).value(), std::optional<size_t>(0));
  EXPECT_EQ(child->wait_exit(), 128u + SIGKILL);

  auto failed = platform::KillOnCloseJob::create().value()->start_process({.program = "/nonexistent"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
}

TEST(KillOnCloseJob, SigkillOfTheOwnerEndsTheChildWithinASecond) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The owner: a child of this test that starts a job's child and waits.
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(pipe_fds[0]);
    auto job = platform::KillOnCloseJob::create();
    if (!job) ::_exit(1);
    auto child = (*job)->start_process({.program = "/bin/sleep", .args = {"60"}});
    if (!child) ::_exit(2);
    const pid_t pid = static_cast<pid_t>(child->id());
    if (::write(pipe_fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  pid_t game = 0;
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(pipe_fds[0], &game, sizeof game), static_cast<ssize_t>(sizeof game));
  ::close(pipe_fds[0]);
  EXPECT_FALSE(ends_within(game, 100ms));
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  EXPECT_TRUE(ends_within(game, 1s));
}

}  // namespace
