// The test game as later game-side tests use it: it records its start and
// follows its script (exit codes, waiting for a file or a signal).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/file_use.h"
#include "support/paths.h"
#include "support/test_game.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Owns one running process: when it goes out of scope the process is killed and reaped, so a
// failed ASSERT leaves no game behind. A pid of -1 means there is nothing to end.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code, or -1 when it was not reached before the deadline.
  int wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the process still runs, so the loop polls every 10 ms. The status
      // is looked at before the deadline, so even a timeout of 0 checks once.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The process is reaped now and its id may be reused, so the destructor must not signal
        // it.
        pid = -1;
        // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }
};

// Starts `exe` in `cwd` with exactly the variables in `env`; nothing is inherited from the test's
// environment. The folder changes before the program is executed, so a relative `exe` would be
// looked up from `cwd`.
Child start(const std::filesystem::path& exe, const std::filesystem::path& cwd, std::vector<std::string> args,
            std::vector<std::string> env) {
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    // _exit skips the exit handlers and buffered output copied from the test process. Codes 120
    // and 121 mark a failed start and differ from the codes the game gives itself.
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(121);
  }
  return c;
}

TEST(TestGame, RecordsItsStartAndFollowsItsScript) {
  TempDir tmp;
  const auto folder = tmp.path() / "game folder";
  install_test_game(folder);
  const auto record = tmp.path() / "record.json";
  const auto go = tmp.path() / "go";
  struct Case {
    const char* name;
    std::string script;
    int code;
  };
  // An empty script leaves the variable unset, which exercises the game's default.
  const Case cases[] = {
      {"default", "", 0},
      {"exit code", "exit 7", 7},
      {"runs out of commands", "sleep 1", 0},
      {"unknown command", "fly", 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a run that wrote nothing would pass on the record of the case before it.
    std::filesystem::remove(record);
    // The second "=" checks that a variable is split at its first one only, so its value stays
    // "a=b".
    std::vector<std::string> env{std::string(kTestGameRecordVar) + "=" + record.string(), "MAVREN_X=a=b"};
    if (!c.script.empty()) env.push_back(std::string(kTestGameScriptVar) + "=" + c.script);
    auto child = start(folder / "csgo.exe", folder, {"-steam", "+connect", "127.0.0.1:27015"}, env);
    EXPECT_EQ(child.wait(20s), c.code);
    auto r = read_game_record(record);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->argv, (std::vector<std::string>{(folder / "csgo.exe").string(), "-steam", "+connect",
                                                 "127.0.0.1:27015"}));
    EXPECT_EQ(r->cwd, folder.string());
    EXPECT_EQ(r->env["MAVREN_X"], "a=b");
  }

  // Stays up until told to end: by a file, then by a signal.
  auto child = start(folder / "csgo.exe", folder, {},
                     {std::string(kTestGameScriptVar) + "=touch " + (tmp.path() / "up").string() +
                      ";wait-file " + go.string() + ";wait-signal;exit 3"});
  // Waits up to 10 s (1000 times 10 ms) for the sign that the script is running.
  for (int i = 0; i < 1000 && !std::filesystem::exists(tmp.path() / "up"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(tmp.path() / "up"));
  // -1 means still running, and the child keeps its pid, so it can be waited for again below.
  EXPECT_EQ(child.wait(200ms), -1);
  { std::ofstream(go.string()) << "go"; }
  EXPECT_EQ(child.wait(200ms), -1);
  ::kill(child.pid, SIGUSR1);
  // Code 3 shows the script went on after the signal; a game killed by it would give 128 plus the
  // signal's number.
  EXPECT_EQ(child.wait(20s), 3);
}

// A file the game uses cannot be renamed or deleted until the game ends.
TEST(TestGame, HoldsTheFilesItUsesUntilItEnds) {
  TempDir tmp;
  const auto folder = tmp.path() / "game";
  install_test_game(folder);
  const auto dll = folder / "client.dll";
  { std::ofstream(dll.string()) << "dll"; }
  const auto up = tmp.path() / "up";
  // `use` comes before `touch`, so once the sign exists the dll is already held.
  auto child = start(folder / "csgo.exe", folder, {},
                     {std::string(kTestGameScriptVar) + "=use " + dll.string() + ";touch " + up.string() +
                      ";wait-signal;exit 0"});
  for (int i = 0; i < 1000 && !std::filesystem::exists(up); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(up));
  auto moved = platform::rename_file(dll, folder / "client.dll.old");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, util::ErrorCode::in_use);
  EXPECT_EQ(platform::remove_file(dll).error().code, util::ErrorCode::in_use);
  ::kill(child.pid, SIGUSR1);
  EXPECT_EQ(child.wait(20s), 0);
  // Succeeds only if the hold ended with the process and the refused removal above left the file
  // in place.
  EXPECT_TRUE(platform::rename_file(dll, folder / "client.dll.old"));

  // A file that is not there cannot be used.
  auto missing = start(folder / "csgo.exe", folder, {},
                       {std::string(kTestGameScriptVar) + "=use " + (folder / "none").string()});
  // The script has no other command, so a `use` that wrongly succeeded would end with 0.
  EXPECT_EQ(missing.wait(20s), 126);
}

}  // namespace
