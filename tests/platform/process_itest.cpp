// Starting, waiting for and letting go of other programs, on both systems.
// The children are this test program itself, running the disabled helper
// case below with the words after its gtest flags; the POSIX cases about
// sessions, signals and descriptors use /bin/sh.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "support/paths.h"
#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "util/utf16.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kHelperLife = 60s;  // a helper nobody ends leaves on its own

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The words after the gtest flags.
const std::vector<std::string> kHelperFlags = {"--gtest_filter=ProcessHelper.DISABLED_Run",
                                               "--gtest_also_run_disabled_tests", "--gtest_brief=1"};

std::vector<std::string> helper_args(std::vector<std::string> words) {
  std::vector<std::string> args = kHelperFlags;
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

fs::path self() {
  return platform::executable_path().value();
}

// Paths as the interface's UTF-8 and back (a path's string() is not UTF-8 on
// every system).
std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Writes `text` and a newline to `file` through a temporary beside it, so a
// reader sees all of it or nothing.
bool write_line(const fs::path& file, const std::string& text) {
  return platform::write_file_atomic(file, text + "\n").has_value();
}

// Waits until `file` exists; false at the deadline.
bool wait_for_file(const fs::path& file, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Our own arguments as UTF-8. On Windows from the wide command line: the C
// runtime's argv holds them in the ANSI code page.
std::vector<std::string> own_args() {
#ifdef _WIN32
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 0; wide && i < n; ++i)
    args.push_back(util::utf16_to_utf8(std::u16string(wide[i], wide[i] + std::wcslen(wide[i]))));
  if (wide) ::LocalFree(wide);
  return args;
#else
  return ::testing::internal::GetArgvs();
#endif
}

// The helper: "exit N" (N may be any 32-bit code), "print" (one line to
// stdout, one to stderr), "report FILE" (writes its pid and its arguments
// after the verb, '|'-separated), "hold FILE" (exits 3 once FILE exists);
// on Windows "handle VALUE NAME" (exits 1 when its handle VALUE is the event
// NAME, 0 when it is not).
TEST(ProcessHelper, DISABLED_Run) {
  const auto argv = own_args();
  if (argv.size() <= kHelperFlags.size() + 1) GTEST_SKIP() << "only run as a helper";
  const std::vector<std::string> words(argv.begin() + 1 + static_cast<std::ptrdiff_t>(kHelperFlags.size()),
                                       argv.end());
  const std::string& verb = words[0];
  if (verb == "exit" && words.size() == 2)
    leave(static_cast<int>(static_cast<uint32_t>(std::strtoul(words[1].c_str(), nullptr, 10))));
  if (verb == "print") {
    std::fputs("helper-stdout\n", stdout);
    std::fputs("helper-stderr\n", stderr);
    leave(0);
  }
  if (verb == "report" && words.size() >= 2) {
    std::string text = std::to_string(platform::current_process_id());
    for (size_t i = 2; i < words.size(); ++i) text += "|" + words[i];
    leave(write_line(from_utf8(words[1]), text) ? 0 : 2);
  }
  if (verb == "hold" && words.size() == 2) leave(wait_for_file(from_utf8(words[1]), kHelperLife) ? 3 : 4);
#ifdef _WIN32
  if (verb == "handle" && words.size() == 3) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(words[1].c_str(), nullptr, 10)));
    DWORD flags = 0;
    if (!::GetHandleInformation(h, &flags)) leave(0);
    // Some handle of ours has that value; is it the event?
    HANDLE named = ::OpenEventW(SYNCHRONIZE, FALSE, std::wstring(words[2].begin(), words[2].end()).c_str());
    if (named == nullptr) leave(5);
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    auto compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    if (compare == nullptr) leave(6);
    leave(compare(h, named) ? 1 : 0);
  }
#endif
  leave(9);
}

TEST(Process, AnExitCodeComesBack) {
  std::vector<uint32_t> codes = {0, 7, 255};
#ifdef _WIN32
  codes.push_back(0x12345678);  // Windows keeps all 32 bits
#endif
  for (uint32_t code : codes) {
    auto pid = platform::spawn_program(utf8(self()), helper_args({"exit", std::to_string(code)}), {});
    ASSERT_TRUE(pid) << pid.error().log_text();
    auto e = platform::wait_child_for(*pid, 30s);
    ASSERT_TRUE(e) << code;
    EXPECT_FALSE(e->status_unknown);
    EXPECT_EQ(e->exit_code, static_cast<int>(code));
    EXPECT_EQ(e->signal, 0);
  }
}

TEST(Process, AWaitTimesOutOnARunningChildThenReapsIt) {
  testsupport::TempDir dir;
  const auto go = dir.path() / "go";
  auto pid = platform::spawn_program(utf8(self()), helper_args({"hold", utf8(go)}), {});
  ASSERT_TRUE(pid) << pid.error().log_text();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::wait_child_for(*pid, 100ms));
  // A system timer may end a wait up to one tick (15.6 ms) early.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 80ms);
  // Still ours after the time-out: the next wait has its end.
  testsupport::write_file(go, "");
  auto e = platform::wait_child_for(*pid, 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exit_code, 3);
  // Reaped: the id is no longer ours to wait for.
  auto again = platform::wait_child_for(*pid, 1s);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status_unknown);
  EXPECT_EQ(again->exit_code, std::nullopt);
}

TEST(Process, APidThatIsNoChildOfOursIsStatusUnknown) {
  auto e = platform::wait_child_for(static_cast<int>(platform::current_process_id()), 1s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->status_unknown);
  EXPECT_EQ(e->exit_code, std::nullopt);
}

TEST(Process, ArgumentsArriveUnchanged) {
  testsupport::TempDir dir;
  const auto out = dir.path() / "report";
  const std::vector<std::string> odd = {"plain",      "with space",      "quote\"inside",
                                        "trailing\\", "back\\\\\"slash", "caf\xc3\xa9"};
  std::vector<std::string> words = {"report", utf8(out)};
  words.insert(words.end(), odd.begin(), odd.end());
  auto pid = platform::spawn_program(utf8(self()), helper_args(words), {});
  ASSERT_TRUE(pid) << pid.error().log_text();
  auto e = platform::wait_child_for(*pid, 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exit_code, 0);
  std::string expected = std::to_string(*pid);
  for (const auto& a : odd) expected += "|" + a;
  EXPECT_EQ(testsupport::wait_for_line(out), expected);
}

TEST(Process, MissingProgramFails) {
  testsupport::TempDir dir;
  const auto missing = utf8(dir.path() / "no-such-program");
  auto r = platform::spawn_detached(dir.path() / "no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(missing), std::string::npos) << r.error().message;
  platform::SpawnOptions path_search;
  path_search.search_path = true;
  EXPECT_FALSE(platform::spawn_program("mavren-no-such-program", {}, path_search));
  EXPECT_FALSE(platform::spawn_program("", {}, {}));
  EXPECT_FALSE(platform::spawn_program(utf8(self()), {std::string("a\0b", 3)}, {}));
}

// PATH for a scope, and the current folder; both are restored.
class PathAndFolder {
 public:
  PathAndFolder(const std::string& path, const fs::path& folder)
      : old_path_(platform::get_env("PATH").value_or("")), old_folder_(fs::current_path()) {
    platform::set_env("PATH", path);
    fs::current_path(folder);
  }
  ~PathAndFolder() {
    platform::set_env("PATH", old_path_);
    fs::current_path(old_folder_);
  }

 private:
  std::string old_path_;
  fs::path old_folder_;
};

TEST(Process, APathSearchLooksInPathsFoldersAlone) {
  testsupport::TempDir empty;
  // Without ".exe": the search adds it on Windows.
  const std::string name = utf8(self().stem());
  platform::SpawnOptions search;
  search.search_path = true;
  {
    PathAndFolder scope(utf8(self().parent_path()), empty.path());
    auto pid = platform::spawn_program(name, helper_args({"exit", "4"}), search);
    ASSERT_TRUE(pid) << pid.error().log_text();
    auto e = platform::wait_child_for(*pid, 30s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->exit_code, 4);
  }
  {
    // The program's own folder is the current one, but not on PATH.
    PathAndFolder scope(utf8(empty.path()), self().parent_path());
    auto r = platform::spawn_program(name, helper_args({"exit", "4"}), search);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(name), std::string::npos) << r.error().message;
  }
}

#ifdef _WIN32
// Our stdout and stderr on one file for a scope, as a child inherits them.
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    file_ = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, 0, nullptr);
    out_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    err_ = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
    ::SetStdHandle(STD_ERROR_HANDLE, file_);
  }
  ~CapturedOutput() {
    ::SetStdHandle(STD_OUTPUT_HANDLE, out_);
    ::SetStdHandle(STD_ERROR_HANDLE, err_);
    ::CloseHandle(file_);
  }
  bool ok() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file_, out_, err_;
};
#else
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& file) {
    std::fflush(stdout);
    std::fflush(stderr);
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    out_ = ::dup(STDOUT_FILENO);
    err_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~CapturedOutput() {
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && out_ >= 0 && err_ >= 0; }

 private:
  int fd_ = -1, out_ = -1, err_ = -1;
};
#endif

TEST(Process, QuietOutputsGoNowhereTheOthersToOurs) {
  struct Case {
    bool quiet_stdout, quiet_stderr;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "quiet stdout " << c.quiet_stdout << ", stderr " << c.quiet_stderr);
    testsupport::TempDir dir;
    const auto captured = dir.path() / "captured";
    platform::SpawnOptions options;
    options.quiet_stdout = c.quiet_stdout;
    options.quiet_stderr = c.quiet_stderr;
    bool capturing = false;
    util::Result<int> pid = util::fail("not started");
    std::optional<platform::ChildExit> e;
    {
      // Nothing of gtest's may be written while our outputs are the file.
      CapturedOutput capture(captured);
      capturing = capture.ok();
      if (capturing) {
        pid = platform::spawn_program(utf8(self()), helper_args({"print"}), options);
        if (pid) e = platform::wait_child_for(*pid, 30s);
      }
    }
    ASSERT_TRUE(capturing);
    ASSERT_TRUE(pid) << pid.error().log_text();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->exit_code, 0);
    const std::string text = testsupport::read_whole_file(captured);
    EXPECT_EQ(text.find("helper-stdout") == std::string::npos, c.quiet_stdout) << text;
    EXPECT_EQ(text.find("helper-stderr") == std::string::npos, c.quiet_stderr) << text;
  }
}

#ifdef _WIN32

TEST(ProcessWin32, ADetachedChildRunsAndIsNotWaitedFor) {
  testsupport::TempDir dir;
  const auto out = dir.path() / "report";
  const auto go = dir.path() / "go";
  auto pid = platform::spawn_detached(self(), helper_args({"report", utf8(out), "detached"}));
  ASSERT_TRUE(pid) << pid.error().log_text();
  EXPECT_EQ(testsupport::wait_for_line(out), std::to_string(*pid) + "|detached");
  // Let go at its start: not ours to wait for.
  auto e = platform::wait_child_for(*pid, 0ms);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->status_unknown);

  // One that lives on is not waited for either: the call is back at once.
  auto holder = platform::spawn_detached(self(), helper_args({"hold", utf8(go)}));
  ASSERT_TRUE(holder) << holder.error().log_text();
  HANDLE h =
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*holder));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(::WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  testsupport::write_file(go, "");
  EXPECT_EQ(::WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 3u);
  ::CloseHandle(h);
}

TEST(ProcessWin32, AChildInheritsNoHandleButItsStandardOnes) {
  // Inheritable, as a handle another part of the launcher made for a child
  // of its own would be.
  const std::string name = "mavren-process-test-" + std::to_string(platform::current_process_id());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, std::wstring(name.begin(), name.end()).c_str());
  ASSERT_NE(event, nullptr);
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
  auto pid = platform::spawn_program(utf8(self()), helper_args({"handle", value, name}), {});
  ASSERT_TRUE(pid) << pid.error().log_text();
  auto e = platform::wait_child_for(*pid, 30s);
  ::CloseHandle(event);
  ASSERT_TRUE(e);
  if (e->exit_code == 6) GTEST_SKIP() << "this system has no CompareObjectHandles";
  EXPECT_EQ(e->exit_code, 0) << "1: the event was inherited";
}

TEST(ProcessWin32, AChildLetGoIsNoLongerOurs) {
  testsupport::TempDir dir;
  const auto go = dir.path() / "go";
  auto pid = platform::spawn_program(utf8(self()), helper_args({"hold", utf8(go)}), {});
  ASSERT_TRUE(pid) << pid.error().log_text();
  platform::reap_in_background(*pid);
  auto e = platform::wait_child_for(*pid, 1s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->status_unknown);
  testsupport::write_file(go, "");
}

#else

TEST(Process, DetachedChildLeadsItsOwnSession) {
  testsupport::TempDir dir;
  auto out = dir.path() / "sid";
  // Field 6 of /proc/<pid>/stat is the session id; $$ is the shell's pid.
  auto pid = platform::spawn_detached(
      "/bin/sh", {"-c", "set -- $(cat /proc/$$/stat); echo \"$$ $6\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
                  out.string()});
  ASSERT_TRUE(pid) << pid.error().message;
  auto line = testsupport::wait_for_line(out);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::to_string(*pid) + " " + std::to_string(*pid));
}

TEST(Process, WaitReportsSignals) {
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
  EXPECT_EQ(testsupport::wait_for_line(out), "closed");
}

#endif

}  // namespace
