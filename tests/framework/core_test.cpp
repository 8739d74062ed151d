// The framework's core on the headless backend, without the launcher: what a
// window may navigate to, window calls that outlive their deadline, the web
// view's data folder, and handlers that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless.h"
#include "framework/main_job.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/log_sink.h"

namespace {

using namespace std::chrono_literals;
using framework::MainJob;

// The app's data folder is named after this identifier, so the web view test builds its expected
// path from it.
constexpr const char* kIdentifier = "com.example.core-test";

// Lines the lower layers log, while the fixture lives.
struct LogCapture {
  // The sink holds a pointer to this object and can be called from the loop's thread while a test
  // reads the lines, hence the mutex. Any level other than error is labelled WARN.
  LogCapture() {
    util::set_log_sink([this](util::LogLevel level, std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(std::string(level == util::LogLevel::error ? "ERROR " : "WARN ") +
                         std::string(text));
    });
  }
  // The sink must be removed before the members go, or a later log line would write into a
  // destroyed object.
  ~LogCapture() { util::set_log_sink(nullptr); }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The app's loop runs on a thread of its own, so the test body plays the part of another thread
// whose window calls must cross over to the main one.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = framework::headless::make_headless_backend();
    framework::Builder builder;
    builder.backend(backend_).args({"/opt/core-test"}).main_call_timeout(3s);
    builder.on_window_event([this](const framework::Window&, const framework::WindowEvent& e) {
      if (e.kind == framework::WindowEventKind::Resized && throw_on_resize_)
        throw std::runtime_error("resize broke");
    });
    framework::Context context;
    context.identifier = kIdentifier;
    context.assets["/index.html"] = "<!doctype html><p>start";
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::make_unique<framework::App>(std::move(*built));
    loop_ = std::thread([this] { app_->run(nullptr); });
    framework::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    auto window = app_->handle().create_window(config, {});
    ASSERT_TRUE(window) << window.error().message;
    window_ = *window;
    // An empty job serves as a barrier: once it has run, the loop is known to be up and taking
    // work.
    ASSERT_TRUE(backend_->run_on_main_sync([] {}));
  }

  void TearDown() override {
    // The exit request must come before the join, which would otherwise wait for a loop that has
    // no reason to end. Both checks cover a SetUp that stopped early.
    if (app_) app_->handle().exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // Keeps the main thread busy until the returned promise is set (or 10 s pass).
  std::shared_ptr<std::promise<void>> block_main_thread() {
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    EXPECT_TRUE(app_->handle().run_on_main([released, started] {
      started->set_value();
      released.wait_for(10s);
    }));
    // Without this wait the caller could issue its window call before the main thread is really
    // occupied, and the call might succeed.
    EXPECT_EQ(started->get_future().wait_for(10s), std::future_status::ready);
    return release;
  }

  // Members are destroyed in reverse order, so the temporary folder outlives the variables that
  // point into it, and the log capture outlives the app and the backend.
  testsupport::TempDir home_;
  testsupport::ScopedEnv data_home_{"XDG_DATA_HOME", (home_.path() / "data").string()};
  testsupport::ScopedEnv config_home_{"XDG_CONFIG_HOME", (home_.path() / "config").string()};
  LogCapture log_;
  std::atomic<bool> throw_on_resize_{false};
  std::shared_ptr<framework::headless::HeadlessBackend> backend_;
  std::unique_ptr<framework::App> app_;
  std::optional<framework::Window> window_;
  std::thread loop_;
};

TEST_F(CoreTest, NavigateAcceptsOnlyAbsoluteUrlsOfAllowedSchemes) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The scheme is matched without regard to case, and a leading space does not get a script URL
  // through. The last URL differs from the first accepted one only in its path of 70000 letters,
  // so its length is what gets it refused.
  const std::vector<Case> cases = {
      {"https://mavren.example/app", true},
      {"http://127.0.0.1:28471/app?x=1#y", true},
      {"mavren-app://localhost/index.html", true},
      {"HTTPS://MAVREN.EXAMPLE/", true},
      {"", false},
      {"no scheme here", false},
      {"/app", false},
      {"https://", false},
      {"javascript:window.ran=1", false},
      {" JavaScript:window.ran=1", false},
      {"data:text/html,<p>x", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"mavren://market", false},
      {"https://mavren.example/" + std::string(70000, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto before = backend_->window("main").navigations.size();
    auto r = window_->navigate(c.url);
    ASSERT_TRUE(backend_->run_on_main_sync([] {}));
    const auto after = backend_->window("main").navigations;
    // Cutting the text keeps the 70000-letter URL from flooding a failure message.
    const std::string shown = c.url.substr(0, 60);
    if (c.accepted) {
      EXPECT_TRUE(r) << shown << ": " << r.error().message;
      ASSERT_EQ(after.size(), before + 1) << shown;
    } else {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().code, util::ErrorCode::invalid) << shown;
      EXPECT_EQ(r.error().message, "invalid URL") << shown;
      // A refused URL never reaches the backend.
      EXPECT_EQ(after.size(), before) << shown;
    }
  }
}

TEST_F(CoreTest, TimedOutWindowCallIsCancelledAndNeverRunsLater) {
  ASSERT_TRUE(window_->set_title("before"));
  auto release = block_main_thread();
  // The main thread stays blocked for up to 10 s while the call gives up after the 3 s set in
  // SetUp, so the timeout comes first.
  auto late = window_->set_title("late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, util::ErrorCode::timeout);
  EXPECT_EQ(late.error().message, "the window operation timed out");
  EXPECT_NE(late.error().detail.find("will not run"), std::string::npos) << late.error().detail;
  release->set_value();
  // The barrier gives a job that was wrongly left in the queue its chance to run before the title
  // is checked.
  ASSERT_TRUE(backend_->run_on_main_sync([] {}));
  EXPECT_EQ(backend_->window("main").title, "before");
  // The window works again once the main thread is free.
  EXPECT_TRUE(window_->set_title("after"));
  EXPECT_EQ(backend_->window("main").title, "after");
}

TEST_F(CoreTest, DriverCallsPastTheirDeadlineAreCancelled) {
  auto release = block_main_thread();
  // Each call gives up first; its job must not run afterwards on state the
  // caller's frame held (AddressSanitizer with detect_stack_use_after_return sees a write to a dead frame).
  EXPECT_FALSE(backend_->page_navigates("main", "https://mavren.example/late", 50ms));
  EXPECT_EQ(backend_->download("main", "https://mavren.example/f.zip", "f.zip", true, 50ms), std::nullopt);
  release->set_value();
  ASSERT_TRUE(backend_->run_on_main_sync([] {}));
  for (const auto& url : backend_->window("main").navigations) EXPECT_NE(url, "https://mavren.example/late");
  // An unknown window label also gives false, so the next call shows that a known window still
  // navigates.
  EXPECT_FALSE(backend_->page_navigates("nobody", "https://mavren.example/x"));
  EXPECT_TRUE(backend_->page_navigates("main", "https://mavren.example/now"));
  EXPECT_EQ(backend_->window("main").url, "https://mavren.example/now");
}

TEST_F(CoreTest, WebViewDataGoesToOneWebviewFolderOfTheApp) {
  const auto expected = (home_.path() / "data" / kIdentifier / "webview").string();
  EXPECT_EQ(backend_->data_dir(), expected);
}

TEST_F(CoreTest, HandlerThatThrowsIsLogged) {
  // The flag is set only now, so a resize event during window creation could not have thrown.
  throw_on_resize_ = true;
  backend_->resize("main", {640, 480});
  ASSERT_TRUE(backend_->run_on_main_sync([] {}));
  bool seen = false;
  for (const auto& line : log_.snapshot())
    if (line.starts_with("ERROR ") && line.find("resize broke") != std::string::npos) seen = true;
  EXPECT_TRUE(seen);
  // The loop lives on.
  EXPECT_TRUE(window_->set_title("still here"));
}

// The main-thread job on its own: every way a wait can end.
TEST(MainJob, TellsTheWaiterWhatHappened) {
  {
    auto job = std::make_shared<MainJob>();
    bool ran = false;
    auto run = MainJob::wrap(job, [&] { ran = true; });
    run();
    EXPECT_EQ(job->wait_for(0ms), MainJob::State::done);
    EXPECT_TRUE(ran);
  }
  {
    auto job = std::make_shared<MainJob>();
    bool ran = false;
    auto run = MainJob::wrap(job, [&] { ran = true; });
    // A wait that runs out before the job has started cancels it, so running the wrapper
    // afterwards does nothing.
    EXPECT_EQ(job->wait_for(10ms), MainJob::State::cancelled);
    run();
    EXPECT_FALSE(ran);
  }
  {
    auto job = std::make_shared<MainJob>();
    {
      // Destroying the wrapper without running it must end the wait; the wait below has no time
      // limit and would otherwise hang.
      auto dropped = MainJob::wrap(job, [] {});
    }
    EXPECT_EQ(job->wait(), MainJob::State::dropped);
  }
  {
    auto job = std::make_shared<MainJob>();
    std::promise<void> started;
    std::promise<void> finish;
    auto finish_future = finish.get_future().share();
    std::thread main([run = MainJob::wrap(job, [&] {
                        started.set_value();
                        finish_future.wait_for(10s);
                      })] { run(); });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    // A job that has already started cannot be cancelled. The waiter is told it is still running,
    // so whatever the job refers to must stay alive until a later wait reports done.
    EXPECT_EQ(job->wait_for(10ms), MainJob::State::running);
    finish.set_value();
    main.join();
    EXPECT_EQ(job->wait_for(10s), MainJob::State::done);
  }
  {
    // A job that throws still ends the wait.
    auto job = std::make_shared<MainJob>();
    // The exception passes through to whoever runs the wrapper, yet the job is marked done first,
    // so the waiter is not left hanging.
    auto run = MainJob::wrap(job, [] { throw std::runtime_error("x"); });
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_EQ(job->wait_for(0ms), MainJob::State::done);
  }
}

}  // namespace
