/*
 * Exercises atomic replacement of a file, and reading one back, against real temporary folders.
 * The success cases compare content, permissions and the folder listing after a write, so that a
 * leftover temporary would show up as an extra name. The failure cases provoke errors from the
 * file system itself (a missing parent, a file in a folder's place, a size limit, a read-only
 * folder) and then check that the old content and the listing are unchanged. The read-only case
 * runs in a forked child that gives up root, and its verdict comes back as an exit code.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/atomic_file.h"
#include "support/paths.h"

namespace fs = std::filesystem;

namespace {

TEST(AtomicFile, CreatesAndReplacesWithoutLeavingTemporaries) {
  testsupport::TempDir dir;
  auto target = dir.path() / "settings.json";
  // The explicit length keeps the zero byte: without it the string would end after "a". The five
  // bytes also hold 0xff, which is not valid UTF-8, and a newline, so any text conversion on the
  // way would change them.
  std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(platform::write_file_atomic(target, binary));
  EXPECT_EQ(testsupport::read_whole_file(target), binary);
  ASSERT_TRUE(platform::write_file_atomic(target, "second"));
  EXPECT_EQ(testsupport::read_whole_file(target), "second");
  ASSERT_TRUE(platform::write_file_atomic(target, ""));
  EXPECT_EQ(testsupport::read_whole_file(target), "");
  EXPECT_EQ(testsupport::file_names_in(dir.path()), std::vector<std::string>{"settings.json"});
  // An empty file reads as a success with empty text, not as an error.
  EXPECT_EQ(platform::read_file(target), "");
}

TEST(AtomicFile, KeepsThePermissionsOfTheReplacedFile) {
  testsupport::TempDir dir;
  auto target = dir.path() / "private";
  testsupport::write_file(target, "old");
  // Mode 0600, which a newly created file would not get under a usual umask such as 022, so the
  // check below can tell kept permissions from default ones.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::write_file_atomic(target, "new"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
  testsupport::TempDir dir;
  // Missing parent folder: nothing is created anywhere.
  auto orphan = dir.path() / "missing" / "file";
  auto r = platform::write_file_atomic(orphan, "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // Parent is a file.
  testsupport::write_file(dir.path() / "plain", "keep");
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "plain" / "file", "x"));
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "plain"), "keep");

  // Target is a non-empty folder: the rename fails, the folder stays.
  fs::create_directory(dir.path() / "folder");
  // The file inside matters: rename() could not replace even an empty folder with a file, but the
  // content shows that nothing was cleared on the way.
  testsupport::write_file(dir.path() / "folder" / "inside", "keep");
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "folder", "x"));
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "folder" / "inside"), "keep");
  EXPECT_EQ(testsupport::file_names_in(dir.path()), (std::vector<std::string>{"folder", "plain"}));
}

TEST(AtomicFile, FailedWriteKeepsTheOldContent) {
  testsupport::TempDir dir;
  auto target = dir.path() / "data";
  testsupport::write_file(target, "old content");
  // A file-size limit makes the write itself fail part-way (EFBIG), as a full
  // disk would; this works as root too.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ ends the process by default. Ignored, it lets the write return EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit goes down. The hard limit stays, so an ordinary user may raise the soft
  // one again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = platform::write_file_atomic(target, std::string(100000, 'x'));
  // The limit holds for the whole process, so it is lifted before the checks and before later
  // tests write files.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(r);
  EXPECT_EQ(testsupport::read_whole_file(target), "old content");
  EXPECT_EQ(testsupport::file_names_in(dir.path()), std::vector<std::string>{"data"});
}

// Runs fn in a child process without root's privileges (root writes into
// read-only folders); answers fn's exit code, or -1 when the child failed.
int run_unprivileged(const fs::path& owned, const std::function<int()>& fn) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  // The child must own the folder, so that the owner bits the caller has set are the ones that
  // apply to it.
  if (root && ::chown(owned.c_str(), kNobody, kNobody) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not flush output buffers copied by the fork.
  if (pid == 0) {
    // The user id goes last: once it is dropped, the process may no longer change its groups. Code
    // 100 stays apart from the 0, 1 and 2 that the caller's function answers.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(AtomicFile, ReadOnlyFolderRefusesAndKeepsTheTarget) {
  testsupport::TempDir dir;
  auto sub = dir.path() / "ro";
  fs::create_directory(sub);
  testsupport::write_file(sub / "f", "old");
  // Mode 0711 lets the unprivileged child pass through the parent folder to reach "ro", without
  // being able to list it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  // A failed expectation in the child would not reach this process, so the result is coded: 0 for
  // the expected refusal, 1 for a write that went through, 2 for another error.
  const int refused = run_unprivileged(sub, [&] {
    auto r = platform::write_file_atomic(sub / "f", "new");
    if (r) return 1;
    return r.error().log_text().find("Permission denied") != std::string::npos ? 0 : 2;
  });
  // Write permission returns so that an ordinary user can delete the folder's content again.
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(testsupport::read_whole_file(sub / "f"), "old");
  EXPECT_EQ(testsupport::file_names_in(sub), std::vector<std::string>{"f"});
}

TEST(AtomicFile, FolderThatIsAFileRefuses) {
  // A fault no privilege gets around.
  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "blocker", "a file, not a folder");
  auto r = platform::write_file_atomic(dir.path() / "blocker" / "f", "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().log_text().find("Not a directory"), std::string::npos) << r.error().log_text();
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "blocker"), "a file, not a folder");
  EXPECT_EQ(testsupport::file_names_in(dir.path()), std::vector<std::string>{"blocker"});
}

TEST(AtomicFile, ReadFileReportsMissingFilesAndFolders) {
  testsupport::TempDir dir;
  auto missing = platform::read_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
  EXPECT_FALSE(platform::read_file(dir.path()));
  std::string big(300000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before repeating (i = 37 gives 259,
  // stored as 3), so zero bytes and line ends are among them.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testsupport::write_file(dir.path() / "big", big);
  EXPECT_EQ(platform::read_file(dir.path() / "big"), big);
}

}  // namespace
