// The embedded update page in a real web view (gtk backend, under Xvfb): the
// window "updating" opens updating.html, the test emits the two update events
// and reads the page's DOM back through a test command that only this test's
// context grants to the local pages of window "updating".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/gtk/entry.h"
#include "startup/app_context.h"
#include "support/launcher_process.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using util::Json;

namespace {

// Reads what the page shows and hands it to the test through the page API.
constexpr const char* kReportScript = R"JS((function () {
  var q = function (id) { return document.getElementById(id); };
  if (!window.__MAVREN__ || !q("panel")) return;
  var title = q("title"), track = q("track");
  window.__MAVREN__.invoke("dom_report", {
    href: location.href,
    title: title.textContent,
    file: q("file").textContent,
    count: q("count").textContent,
    size: q("size").textContent,
    fill: q("fill").style.width,
    indeterminate: track.classList.contains("indeterminate"),
    failed: q("panel").classList.contains("failed"),
    title_color: getComputedStyle(title).color,
    track_display: getComputedStyle(track).display,
    meta_display: getComputedStyle(document.querySelector(".meta")).display
  });
})();)JS";

// The in-process application: the gtk backend and the launcher's own context
// (with its embedded pages) plus the test command. Its loop runs on a thread of
// its own, which also builds it (GTK belongs to the thread that set it up).
class UpdatingPage {
 public:
  // The thread starts in the constructor body, after every member is initialised, since run() uses
  // members declared below thread_. The constructor then waits for ready_, so once it returns with
  // an empty error() the handle in app_ is set and may be used from the test's thread.
  UpdatingPage() {
    thread_ = std::thread([this] { run(); });
    auto ready = ready_.get_future().wait_for(30s);
    if (ready != std::future_status::ready) error_ = "the application did not start";
  }
  // Asks the loop to end before joining, because run() stays inside built->run() until then. When
  // the context or the build failed, app_ was never set and the thread returns by itself, so the
  // join alone is enough.
  ~UpdatingPage() {
    if (app_) app_.exit(0);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  framework::AppHandle& app() { return app_; }

  // A fresh copy of the page (a query of its own tells it from the one before);
  // answers its first report.
  std::optional<Json> reload() {
    // The first load asks for updating.html?load=1, the next for ?load=2. The page reports its
    // location.href, so comparing it with this string rejects a report still coming from the
    // previous copy.
    const std::string url =
        app_.backend().app_page_url("updating.html") + "?load=" + std::to_string(++loads_);
    std::optional<framework::Window> w;
    // ready_ is set before the loop runs, so the window may not exist yet; this polls every 20 ms
    // for up to 30 s.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !w && std::chrono::steady_clock::now() < deadline;) {
      w = app_.get_window("updating");  // the start-up hook creates it once the loop runs
      if (!w) std::this_thread::sleep_for(20ms);
    }
    // No window in time and a refused navigation both give nullopt, which the cases report as a
    // page that never reported.
    if (!w || !w->navigate(url)) return std::nullopt;
    return report_until([&](const Json& r) { return r.value("href", "") == url; }, 30s);
  }

  // Evaluates the report script until a report satisfying pred arrives.
  std::optional<Json> report_until(const std::function<bool(const Json&)>& pred,
                                   std::chrono::milliseconds timeout = 15s) {
    // The deadline is checked between rounds only, so the last round can overrun it by its own
    // wait of up to 500 ms plus the 50 ms pause.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Json> last;
    while (std::chrono::steady_clock::now() < deadline) {
      // Counted before the script is evaluated: a report that arrives between eval() and the wait
      // then still makes reports_.size() exceed before, and no wakeup is lost.
      size_t before = count();
      // The script sends nothing while the page has no API object or no panel, and the window may
      // be absent. Neither ends the search; the next round simply tries again.
      if (auto w = app_.get_window("updating")) (void)w->eval(kReportScript);
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 500ms, [&] { return reports_.size() > before; });
      if (reports_.size() > before) {
        // Only the newest report is tested, as older ones may describe a state the page has
        // already left.
        last = reports_.back();
        if (pred(*last)) return last;
      }
      // Released before the pause so that the command handler can take the mutex and append
      // meanwhile.
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
    // Shows what the page last displayed when the predicate never held. If no report came at all,
    // the caller's own assertion on the nullopt is the only failure.
    if (last) ADD_FAILURE() << "last report: " << util::to_compact_json(*last);
    return std::nullopt;
  }

 private:
  size_t count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

  // Body of the application's thread. Each way out sets ready_ exactly once, and error_ or app_ is
  // written before that, so the waiting constructor sees the finished value.
  void run() {
    mavren::ServiceConfig config;
    config.site_url = "http://127.0.0.1:9";
    config.api_url = "http://127.0.0.1:9";
    auto context = mavren::build_app_context(config);
    if (!context) {
      error_ = "context: " + context.error().message;
      ready_.set_value();
      return;
    }
    // Drops the windows the launcher's context configures, leaving the one that the setup hook
    // below creates. Both this and the grant have to happen before the context is moved into
    // build().
    context->windows.clear();
    context->authority.allowed["dom_report"].push_back(
        framework::CommandGrant{true, std::nullopt, {"updating"}, {}});

    framework::Builder builder;
    builder.backend(framework::make_gtk_backend());
    builder.args({"/opt/mavren/updating-page-test"});
    // Answers dom_report and declines other commands by returning false. A payload that is not
    // JSON is not stored, yet the call is still resolved, so the page's promise settles; the
    // waiter wakes, finds no new report and keeps waiting.
    builder.invoke_handler([this](framework::Invoke& call) {
      if (call.command != "dom_report") return false;
      if (const Json* args = std::get_if<Json>(&call.payload)) {
        std::lock_guard lock(mutex_);
        reports_.push_back(*args);
      }
      cv_.notify_all();
      call.reply->resolve(nullptr);
      return true;
    });
    builder.setup([](framework::AppHandle& app) -> util::Result<void> {
      framework::WindowConfig w;
      w.label = "updating";
      w.url = "updating.html";
      w.title = "Updating MAVREN";
      w.width = 460;
      w.height = 260;
      w.center = true;
      w.resizable = false;
      w.decorations = false;
      w.always_on_top = true;
      auto created = app.create_window(w);
      if (!created) return std::unexpected(created.error());
      return created->show();
    });
    auto built = builder.build(std::move(*context));
    if (!built) {
      error_ = "build: " + built.error().message;
      ready_.set_value();
      return;
    }
    app_ = built->handle();
    // Comes before run(), which blocks until exit; setting it afterwards would make the
    // constructor time out.
    ready_.set_value();
    built->run(nullptr);
  }

  int loads_ = 0;
  std::thread thread_;
  std::promise<void> ready_;
  std::string error_;
  framework::AppHandle app_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_ and never cleared, not even between cases, which is why report_until()
  // compares sizes instead of testing for emptiness.
  std::vector<Json> reports_;
};

// GTK belongs to the first thread that set it up, so the suite shares one
// application; each case loads a fresh copy of the page.
class UpdatingPageTest : public ::testing::Test {
 protected:
  // Without DISPLAY nothing is created and page_ stays null, which SetUp() turns into a skip.
  // Otherwise the folders and variables come first, because the application's thread starts inside
  // the UpdatingPage constructor and must find them in place.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    home_ = new testsupport::TempDir();
    const auto& h = home_->path();
    for (const char* sub : {".config", ".local/share", "run"}) std::filesystem::create_directories(h / sub);
    // The XDG base directory rules require the runtime folder to be accessible to its owner alone.
    std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
    env_ = new std::vector<std::unique_ptr<ScopedEnv>>();
    env_->push_back(std::make_unique<ScopedEnv>("HOME", h.string()));
    env_->push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (h / ".config").string()));
    env_->push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (h / ".local/share").string()));
    env_->push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (h / "run").string()));
    page_ = new UpdatingPage();
  }
  static void TearDownTestSuite() {
    // Joins the application's thread first, so that it no longer runs when the environment guards
    // and the home folder go. After a skipped set-up the pointers are null and the deletes do
    // nothing.
    delete page_;
    // The web processes go before the home folder does (they write into it as they end).
    testsupport::end_web_processes();
    delete env_;
    delete home_;
    page_ = nullptr;
    env_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (!page_) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
    // A fatal failure here keeps the case's body from running against an application that did not
    // start.
    ASSERT_EQ(page_->error(), "");
  }

  static testsupport::TempDir* home_;
  static std::vector<std::unique_ptr<ScopedEnv>>* env_;
  static UpdatingPage* page_;
};
testsupport::TempDir* UpdatingPageTest::home_ = nullptr;
std::vector<std::unique_ptr<ScopedEnv>>* UpdatingPageTest::env_ = nullptr;
UpdatingPage* UpdatingPageTest::page_ = nullptr;

// A missing or non-string field gives "?", so it cannot pass for an element whose text is empty.
std::string str(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "?";
}
// A missing or non-boolean field counts as false.
bool flag(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

TEST_F(UpdatingPageTest, ProgressAndFailure) {
  UpdatingPage& page = *page_;
  // The initial state of a fresh page.
  auto initial = page.reload();
  ASSERT_TRUE(initial.has_value()) << "the page never reported";
  EXPECT_EQ(str(*initial, "title"), "Preparing update");
  EXPECT_EQ(str(*initial, "file"), "");
  EXPECT_EQ(str(*initial, "count"), "");
  EXPECT_EQ(str(*initial, "size"), "");
  EXPECT_TRUE(flag(*initial, "indeterminate"));
  EXPECT_FALSE(flag(*initial, "failed"));

  // One progress event and what the page must show after it; payload is the raw JSON text given to
  // emit().
  struct Step {
    const char* name;
    const char* payload;
    const char* title;
    const char* file;
    const char* count;
    const char* fill;
    const char* size;
    bool indeterminate;
  };
  // The order matters, as the page keeps state between steps: "no byte total" expects the 1% and
  // sizes left by "first bytes". There 1572864 / 125829120 is 1.25%, shown as 1%, and dividing by
  // 1048576 gives 1.5 and 120.0 MB. The bar follows bytes, not files: "missing version" has 1 of 1
  // files but 0%. It is not capped either, 3 of 2 bytes giving 150%.
  const Step steps[] = {
      // Nothing known yet: no count, the track keeps sweeping.
      {"empty version, no totals",
       R"({"version":"","file":null,"completed":0,"total":0,"bytes_done":0,"bytes_total":0})", "Updating", "",
       "", "", "", true},
      {"first bytes",
       R"({"version":"1.2.0","file":"csgo/pak01_dir.vpk","completed":3,"total":12,"bytes_done":1572864,"bytes_total":125829120})",
       "Updating to 1.2.0", "csgo/pak01_dir.vpk", "3 of 12 files", "1%", "1.5 MB / 120.0 MB", false},
      // Without a byte total the bar and the size keep what they showed.
      {"no byte total",
       R"({"version":"1.2.0","file":"csgo/pak02_000.vpk","completed":4,"total":12,"bytes_done":0,"bytes_total":0})",
       "Updating to 1.2.0", "csgo/pak02_000.vpk", "4 of 12 files", "1%", "1.5 MB / 120.0 MB", false},
      {"a half goes up",
       R"({"version":"1.2.0","file":"a","completed":1,"total":2,"bytes_done":1,"bytes_total":2})",
       "Updating to 1.2.0", "a", "1 of 2 files", "50%", "0.0 MB / 0.0 MB", false},
      {"a third", R"({"version":"1.2.0","file":"b","completed":1,"total":3,"bytes_done":1,"bytes_total":3})",
       "Updating to 1.2.0", "b", "1 of 3 files", "33%", "0.0 MB / 0.0 MB", false},
      {"one mebibyte",
       R"({"version":"1.2.0","file":"c","completed":5,"total":5,"bytes_done":1048576,"bytes_total":1048576})",
       "Updating to 1.2.0", "c", "5 of 5 files", "100%", "1.0 MB / 1.0 MB", false},
      {"more done than the total",
       R"({"version":"1.2.0","file":"d","completed":6,"total":5,"bytes_done":3,"bytes_total":2})",
       "Updating to 1.2.0", "d", "6 of 5 files", "150%", "0.0 MB / 0.0 MB", false},
      {"missing version", R"({"file":"e","completed":1,"total":1,"bytes_done":0,"bytes_total":1048576})",
       "Updating", "e", "1 of 1 files", "0%", "0.0 MB / 1.0 MB", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(page.app().emit("gc-update://progress", s.payload).has_value());
    // The event reaches the page asynchronously, so this waits for all the expected fields to hold
    // in one report. Each step names a different file from the one before, so the previous display
    // cannot satisfy it.
    auto r = page.report_until([&](const Json& r) {
      return str(r, "title") == s.title && str(r, "file") == s.file && str(r, "count") == s.count &&
             str(r, "fill") == s.fill && str(r, "size") == s.size &&
             flag(r, "indeterminate") == s.indeterminate;
    });
    EXPECT_TRUE(r.has_value());
  }

  ASSERT_TRUE(page.app().emit("gc-update://failed", R"("Game files could not be updated.")").has_value());
  auto failed = page.report_until([](const Json& r) { return flag(r, "failed"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(str(*failed, "title"), "Update failed");
  EXPECT_EQ(str(*failed, "file"), "Game files could not be updated.");
  // The computed styles show that the failed class really takes effect: the title changes colour,
  // and the track and the meta block disappear.
  EXPECT_EQ(str(*failed, "title_color"), "rgb(255, 100, 100)");
  EXPECT_EQ(str(*failed, "track_display"), "none");
  EXPECT_EQ(str(*failed, "meta_display"), "none");

  // A failed page stays failed.
  ASSERT_TRUE(page.app().emit("gc-update://progress", steps[1].payload).has_value());
  // There is no new state to wait for, so the first report will do. On a page that had not failed,
  // this payload would set the title to "Updating to 1.2.0".
  auto after = page.report_until([](const Json&) { return true; });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(str(*after, "title"), "Update failed");
}

TEST_F(UpdatingPageTest, FailureWithoutTextLeavesTheFileLineEmpty) {
  UpdatingPage& page = *page_;
  // The window is shared with the other case, and a failed page ignores later progress, so a fresh
  // load is needed to get back to the initial state.
  auto initial = page.reload();
  ASSERT_TRUE(initial.has_value()) << "the page never reported";
  EXPECT_EQ(str(*initial, "title"), "Preparing update");
  // Puts a file name on the page first; otherwise the empty line checked at the end could simply
  // be the initial one.
  ASSERT_TRUE(
      page.app()
          .emit("gc-update://progress",
                R"({"version":"1.2.0","file":"x","completed":0,"total":1,"bytes_done":0,"bytes_total":0})")
          .has_value());
  ASSERT_TRUE(page.report_until([](const Json& r) { return str(r, "file") == "x"; }));
  // The payload is JSON null, a failure that brings no message, so the "x" must be cleared rather
  // than left standing.
  ASSERT_TRUE(page.app().emit("gc-update://failed", "null").has_value());
  auto failed = page.report_until([](const Json& r) { return flag(r, "failed"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(str(*failed, "title"), "Update failed");
  EXPECT_EQ(str(*failed, "file"), "");
}

}  // namespace
