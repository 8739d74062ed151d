// Every end-to-end test process gets an X display and a session bus of its
// own before its test runs: tests look for the launcher's window by its size,
// take screenshots of the whole screen, click at screen positions and own
// names on the bus, so on a shared display or bus two of them running at the
// same time would see and steer each other's launchers. With these, ctest
// runs them side by side with the rest of the suite.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_tray_host.h"
#include "support/launcher_process.h"
#include "support/paths.h"
#include "support/private_display.h"

namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Services the bus started (the accessibility registry, dconf) outlive it;
// they carry its address, which is this test's alone.
void end_bus_clients(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    auto env = testsupport::process_environment(pid);
    if (std::find(env.begin(), env.end(), entry) != env.end()) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) (void)testsupport::wait_process_gone(pid, std::chrono::seconds(10));
}

// Started at the first test suite (before its SetUpTestSuite), after every
// environment's SetUp: a test file's environment may move the process into a
// network namespace of its own, and the display's socket lives in the
// namespace it was made in. Kept until the program ends, as GTK keeps its
// display open for the life of the process.
class OwnDesktop : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    if (started_) return;
    started_ = true;
    for (const char* program : {"Xvfb", "dbus-daemon"})
      if (!on_path(program)) {
        // Tests that need a display skip without one.
        std::fprintf(stderr, "no %s: the test gets no display or bus of its own\n", program);
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) ::unsetenv(name);
        return;
      }
    folder_.emplace();
    display_ = std::make_unique<testsupport::PrivateDisplay>(folder_->path() / "x");
    // The outer run's display and bus are not this test's (nor the bus's, whose services inherit them).
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    for (const char* name : {"XAUTHORITY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_PID"}) ::unsetenv(name);
    bus_ = std::make_unique<testsupport::PrivateSessionBus>(folder_->path() / "bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (bus_) end_bus_clients("DBUS_SESSION_BUS_ADDRESS=" + bus_->address());
    bus_.reset();
    display_.reset();
    folder_.reset();
  }

 private:
  bool started_ = false;
  std::optional<testsupport::TempDir> folder_;
  std::unique_ptr<testsupport::PrivateDisplay> display_;
  std::unique_ptr<testsupport::PrivateSessionBus> bus_;
};

[[maybe_unused]] const bool kOwnDesktop = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnDesktop);
  return true;
}();

}  // namespace
