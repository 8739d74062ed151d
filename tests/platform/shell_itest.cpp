// The shell helpers against fake xdg-open and dbus-send programs placed first
// on PATH; each fake writes every argument it received to its own file.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/log_sink.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

namespace {

// Uses shell built-ins only, so PATH may hold nothing but the fakes.
constexpr const char* kFake = R"SH(#!/bin/sh
rec="$FAKE_REC/@NAME@"
echo call >> "$rec.calls"
echo $# > "$rec.argc"
i=0
for a in "$@";
do
  i=$((i+1))
  printf '%s' "$a" > "$rec.$i"
done
if [ -n "$FAKE_HOLD" ]; then
  while [ ! -e "$FAKE_HOLD" ]; do /bin/sleep 0.02; done
fi
echo done > "$rec.done"
exit "${@EXIT@:-0}"
)SH";

class Shell : public ::testing::Test {
 protected:
  Shell()
      : bin_(tmp_.path() / "bin"),
        rec_(tmp_.path() / "rec"),
        path_("PATH", bin_.string()),
        rec_env_("FAKE_REC", rec_.string()),
        xdg_exit_("XDG_FAKE_EXIT", std::nullopt),
        dbus_exit_("DBUS_FAKE_EXIT", std::nullopt),
        hold_("FAKE_HOLD", std::nullopt) {
    fs::create_directories(bin_);
    fs::create_directories(rec_);
  }

  void install(const std::string& name, const char* exit_var) {
    std::string script = kFake;
    script.replace(script.find("@NAME@"), 6, name);
    script.replace(script.find("@EXIT@"), 6, exit_var);
    std::ofstream(bin_ / name) << script;
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }

  // The arguments of the fake's call, once that call has ended (xdg-open is
  // not waited for: this waits up to 10 s for it); none when it never came.
  std::optional<std::vector<std::string>> args_of(const std::string& name) {
    const fs::path done = rec_ / (name + ".done");
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !fs::exists(done) && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    fs::remove(done);
    std::ifstream argc_in(rec_ / (name + ".argc"));
    int argc = -1;
    if (!(argc_in >> argc)) return std::nullopt;
    std::vector<std::string> args;
    for (int i = 1; i <= argc; ++i) {
      std::ifstream in(rec_ / (name + "." + std::to_string(i)), std::ios::binary);
      args.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return args;
  }

  testsupport::TempDir tmp_;
  fs::path bin_, rec_;
  ScopedEnv path_, rec_env_, xdg_exit_, dbus_exit_, hold_;
};

using Args = std::vector<std::string>;

TEST_F(Shell, OpenPassesTheTargetAsOneArgument) {
  install("xdg-open", "XDG_FAKE_EXIT");
  const char* targets[] = {
      "https://mavren.example/app?x=1&y=2",
      "https://example.invalid/a b\"c'd;rm -rf /tmp/x`id`$(id)|cat>",
      "/tmp/folder with spaces/",
      "line\nbreak",
  };
  for (const char* t : targets) {
    ASSERT_TRUE(platform::shell_open(t)) << t;
    EXPECT_EQ(args_of("xdg-open"), Args{t});
  }
}

// Lines the layers below the modules log, while it lives.
class LogLines {
 public:
  LogLines() {
    util::set_log_sink([this](util::LogLevel level, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back((level == util::LogLevel::warn ? "WARN " : "OTHER ") + std::string(text));
    });
  }
  ~LogLines() { util::set_log_sink({}); }
  bool eventually_has(const std::string& line) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(mutex_);
      if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;
    }
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// xdg-open is handed the target and left to run: only a start that fails is
// answered; its failing exit comes later and is logged without the target.
TEST_F(Shell, OpenReportsAStartThatFailsAndLogsAFailingExit) {
  LogLines log;
  install("xdg-open", "XDG_FAKE_EXIT");
  ScopedEnv fail_exit("XDG_FAKE_EXIT", "4");
  ASSERT_TRUE(platform::shell_open("https://mavren.example/secret-state"));
  EXPECT_TRUE(log.eventually_has("WARN xdg-open failed: The action failed (os error 4)"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret-state"), std::string::npos) << line;

  // Targets xdg-open would take for options, or that argv cannot carry, never reach it.
  fs::remove(rec_ / "xdg-open.calls");
  for (std::string_view bad : {std::string_view("--manual"), std::string_view("-x"), std::string_view(""),
                               std::string_view("a\0b", 3)})
    EXPECT_FALSE(platform::shell_open(bad));
  EXPECT_FALSE(fs::exists(rec_ / "xdg-open.calls"));

  fs::remove(bin_ / "xdg-open");
  auto missing = platform::shell_open("https://mavren.example/");
  ASSERT_FALSE(missing) << "no xdg-open on PATH";
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// The caller (often the main thread) never waits for xdg-open, which may take
// seconds to start a browser or stay as long as it runs. The helper here
// stays until the test lets it go, after the open has answered.
TEST_F(Shell, AnOpenAnswersWhileTheHelperStillRuns) {
  install("xdg-open", "XDG_FAKE_EXIT");
  const fs::path release = tmp_.path() / "release";
  ScopedEnv hold("FAKE_HOLD", release.string());
  for (auto open : std::vector<std::function<util::Result<void>()>>{
           [] { return platform::shell_open("https://mavren.example/app"); },
           [this] { return platform::show_folder(tmp_.path() / "logs"); }}) {
    fs::remove(release);
    auto opened = std::async(std::launch::async, open);
    ASSERT_EQ(opened.wait_for(4s), std::future_status::ready) << "the open waited for its helper";
    EXPECT_TRUE(opened.get());
    EXPECT_FALSE(fs::exists(rec_ / "xdg-open.done"));
    std::ofstream(release) << "go";
    EXPECT_TRUE(args_of("xdg-open"));
  }
}

TEST_F(Shell, SelectAsksTheFileManagerOverDbus) {
  install("dbus-send", "DBUS_FAKE_EXIT");
  install("xdg-open", "XDG_FAKE_EXIT");
  auto file = tmp_.path() / "Down loads" / "Match,One%ü.dem";
  ASSERT_TRUE(platform::select_in_file_manager(file));
  auto args = args_of("dbus-send");
  ASSERT_TRUE(args);
  std::string uri = "file://" + tmp_.path().string() + "/Down%20loads/Match%2COne%25%C3%BC.dem";
  EXPECT_EQ(*args,
            (Args{"--session", "--print-reply", "--reply-timeout=4000", "--dest=org.freedesktop.FileManager1",
                  "--type=method_call", "/org/freedesktop/FileManager1",
                  "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"}));
  EXPECT_FALSE(fs::exists(rec_ / "xdg-open.calls"));
}

TEST_F(Shell, SelectFallsBackToOpeningTheFolder) {
  install("xdg-open", "XDG_FAKE_EXIT");
  auto file = tmp_.path() / "dl" / "demo.dem";
  // No dbus-send on PATH at all.
  ASSERT_TRUE(platform::select_in_file_manager(file));
  EXPECT_EQ(args_of("xdg-open"), Args{(tmp_.path() / "dl").string()});

  // dbus-send present but the bus or the file manager is not.
  install("dbus-send", "DBUS_FAKE_EXIT");
  ScopedEnv dbus_fails("DBUS_FAKE_EXIT", "1");
  fs::remove(rec_ / "xdg-open.argc");
  ASSERT_TRUE(platform::select_in_file_manager(file));
  EXPECT_TRUE(args_of("dbus-send"));
  EXPECT_EQ(args_of("xdg-open"), Args{(tmp_.path() / "dl").string()});

  // The fallback is not waited for either: only a start that fails is answered.
  fs::remove(bin_ / "xdg-open");
  EXPECT_FALSE(platform::select_in_file_manager(file));
}

TEST_F(Shell, ShowFolderOpensTheAbsoluteFolder) {
  install("xdg-open", "XDG_FAKE_EXIT");
  ASSERT_TRUE(platform::show_folder(tmp_.path() / "logs dir"));
  EXPECT_EQ(args_of("xdg-open"), Args{(tmp_.path() / "logs dir").string()});
  // A relative folder is made absolute, so it can never look like an option.
  ASSERT_TRUE(platform::show_folder("-rf"));
  EXPECT_EQ(args_of("xdg-open"), Args{(fs::current_path() / "-rf").string()});
}

}  // namespace
