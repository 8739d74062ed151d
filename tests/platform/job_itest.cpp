// Child processes, waits and the kill-on-close job on both systems. The
// children are this test program itself, running the disabled helper case
// below in the mode MAVREN_JOB_HELPER names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/child_process.h"
#include "platform/named_event.h"
#include "platform/paths.h"
#include "platform/terminate.h"
#include "util/random.h"

using namespace std::chrono_literals;
using platform::NamedEvent;

namespace {

constexpr auto kHelperLife = 60s;  // a helper nobody ends leaves on its own

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void sleep_out_life() {
  std::this_thread::sleep_for(kHelperLife);
  leave(0);
}

// Polls until `name` can be opened; false at the deadline.
bool wait_until_open(const std::string& name, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (NamedEvent::open(name)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

const std::vector<std::string> kOddArgs = {"plain",      "with space",      "quote\"inside",
                                           "trailing\\", "back\\\\\"slash", ""};

platform::ProcessSpec helper(const std::string& mode, std::vector<std::string> extra = {}) {
  platform::ProcessSpec spec;
  spec.program = platform::executable_path().value();
  spec.args = {"--gtest_filter=JobHelper.DISABLED_Run", "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
  spec.args.insert(spec.args.end(), extra.begin(), extra.end());
  spec.working_dir = spec.program.parent_path();
  spec.env = {{"MAVREN_JOB_HELPER", mode}};
  return spec;
}

// What a wait answered; a failed wait as an index no wait gives.
std::optional<size_t> waited(const util::Result<std::optional<size_t>>& r) {
  return r ? *r : std::optional<size_t>(SIZE_MAX);
}

std::string unique_name() {
  return "mavren-job-test-" + util::uuid_v4();
}

// The helper: "exit N", "hold NAME" (creates the event NAME and lives on),
// "signal NAME" (sets NAME and lives on), "job NAME READY" (starts "hold
// NAME" in a kill-on-close job, sets READY once NAME exists, lives on),
// "env" (exits 0 when MAVREN_JOB_VALUE is the expected text), "args" (exits
// 0 when its arguments after the gtest flags are kOddArgs).
TEST(JobHelper, DISABLED_Run) {
  const auto mode = platform::get_env("MAVREN_JOB_HELPER");
  if (!mode) GTEST_SKIP() << "only run as a helper";
  std::istringstream words(*mode);
  std::string verb, name, ready;
  words >> verb >> name >> ready;
  if (verb == "exit") leave(std::atoi(name.c_str()));
  if (verb == "hold") {
    auto event = NamedEvent::create(name);
    if (!event) leave(2);
    sleep_out_life();
  }
  if (verb == "signal") {
    auto event = NamedEvent::open(name);
    if (!event || !event->set()) leave(2);
    sleep_out_life();
  }
  if (verb == "job") {
    auto job = platform::KillOnCloseJob::create();
    if (!job) leave(2);
    auto child = (*job)->start_process(helper("hold " + name));
    if (!child || !wait_until_open(name, 30s)) leave(3);
    auto event = NamedEvent::open(ready);
    if (!event || !event->set()) leave(4);
    sleep_out_life();
  }
  if (verb == "env") leave(platform::get_env("MAVREN_JOB_VALUE") == "caf\xc3\xa9 \"x\" y" ? 0 : 1);
  if (verb == "args") {
    const auto argv = ::testing::internal::GetArgvs();
    const std::vector<std::string> rest(argv.begin() + std::min<size_t>(argv.size(), 4), argv.end());
    leave(rest == kOddArgs ? 0 : 1);
  }
  leave(9);
}

TEST(ChildProcess, ReportsTheExitCode) {
  for (int code : {0, 7, 255}) {
    auto child = platform::start_process(helper("exit " + std::to_string(code)));
    ASSERT_TRUE(child) << child.error().log_text();
    EXPECT_FALSE(child->in_job());
    EXPECT_EQ(child->wait_exit(), static_cast<uint32_t>(code));
    EXPECT_EQ(child->wait_exit(), static_cast<uint32_t>(code));  // asked again
  }
}

TEST(ChildProcess, PassesArgumentsAndVariablesUnchanged) {
  auto args = platform::start_process(helper("args", kOddArgs));
  ASSERT_TRUE(args) << args.error().log_text();
  EXPECT_EQ(args->wait_exit(), 0u);
  auto spec = helper("env");
  spec.env.emplace_back("MAVREN_JOB_VALUE", "caf\xc3\xa9 \"x\" y");
  auto env = platform::start_process(spec);
  ASSERT_TRUE(env) << env.error().log_text();
  EXPECT_EQ(env->wait_exit(), 0u);
}

TEST(ChildProcess, AMissingProgramAnswersTheSystemsError) {
  platform::ProcessSpec spec;
  spec.program = platform::executable_path().value().parent_path() / "no-such-program.exe";
  auto child = platform::start_process(spec);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().message.find("(os error "), std::string::npos) << child.error().message;
}

TEST(ChildProcess, WaitAnySeesTheEventThenTheEnd) {
  auto event = NamedEvent::create(unique_name());
  ASSERT_TRUE(event);
  auto child = platform::start_process(helper("signal " + event->name()));
  ASSERT_TRUE(child) << child.error().log_text();
  EXPECT_EQ(waited(platform::wait_any(*child, {&*event}, 30s)), std::optional<size_t>(1));
  // Consumed: only the child's end can come now, and it has not.
  EXPECT_EQ(waited(platform::wait_any(*child, {&*event}, 100ms)), std::optional<size_t>());
  ASSERT_TRUE(platform::terminate_process(child->id()));
  EXPECT_EQ(waited(platform::wait_any(*child, {&*event}, 30s)), std::optional<size_t>(0));
  EXPECT_TRUE(child->wait_exit());
}

// Removes the FIFO of an event whose creator was killed and so could not
// (POSIX; on Windows a named event goes with its last handle).
struct LeftEvent {
  std::string name;
  ~LeftEvent() {
#ifndef _WIN32
    std::error_code ec;
    if (auto folder = NamedEvent::folder()) std::filesystem::remove(*folder / name, ec);
#endif
  }
};

TEST(KillOnCloseJob, ItsChildrenDieWithTheProcessThatHeldIt) {
  const std::string probe = unique_name();
  const LeftEvent left{probe};
  auto ready = NamedEvent::create(unique_name());
  ASSERT_TRUE(ready);
  auto middle = platform::start_process(helper("job " + probe + " " + ready->name()));
  ASSERT_TRUE(middle) << middle.error().log_text();
  ASSERT_EQ(waited(platform::wait_any(*middle, {&*ready}, 60s)), std::optional<size_t>(1))
      << "the job's child did not start";
  ASSERT_TRUE(NamedEvent::open(probe)) << "the job's child is not running";
  // Killed from outside: no code of the middle process runs to close the job.
  ASSERT_TRUE(platform::terminate_process(middle->id()));
  ASSERT_TRUE(middle->wait_exit());
  // The child's event goes with the child.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (NamedEvent::open(probe) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  auto gone = NamedEvent::open(probe);
  ASSERT_FALSE(gone) << "the job's child outlived the process that held the job";
  EXPECT_EQ(gone.error().code, util::ErrorCode::not_found);
}

}  // namespace
