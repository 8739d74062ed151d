// The real launcher under Xvfb against a loopback stand-in of the site on
// this build's site port: the start page, the site check and the hand-over to
// /app, the offline panel and "Try again", checked through the stand-in's
// records and reports and through screenshots of the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/paths.h"
#include "support/x11_screen.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::kMainWindowRect;
using testsupport::LauncherProcess;
using testsupport::LauncherUser;
using testsupport::Rgb;
using testsupport::Screenshot;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = testsupport::isolate_network_namespace();

constexpr auto kWindow = kMainWindowRect;
constexpr size_t kWindowArea = static_cast<size_t>(kWindow.width) * kWindow.height;
constexpr Rgb kWhite{0xff, 0xff, 0xff};
constexpr Rgb kOfflineRed{0xff, 0x64, 0x64};
constexpr Rgb kRetryButton{0xf2, 0xf3, 0xf5};

std::filesystem::path shots_dir() {
  auto dir = testsupport::support_bin_dir().parent_path() / "e2e-shots";
  std::filesystem::create_directories(dir);
  return dir;
}

// The site check's own requests: libcurl sends no User-Agent, the web view does.
std::vector<FakeService::Hit> checks(const FakeService& service) {
  std::vector<FakeService::Hit> out;
  for (const auto& h : service.hits("/app"))
    if (!h.headers.contains("user-agent")) out.push_back(h);
  return out;
}

// Every request for /app, for failure messages.
std::string describe_hits(const FakeService& service) {
  std::string out;
  auto hits = service.hits("/app");
  for (const auto& h : hits) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.at - hits.front().at).count();
    auto ua = h.headers.find("user-agent");
    out += "  +" + std::to_string(ms) + " ms " + h.method + " " + h.path +
           (ua == h.headers.end() ? " (no user-agent)" : " user-agent: " + ua->second) + "\n";
  }
  return out;
}

bool loaded_report(const std::string& report, const std::string& href) {
  auto j = util::parse_json_strict(report);
  return j && j->is_object() && j->value("kind", "") == "loaded" && j->value("href", "") == href;
}

// The start page as drawn: the dark page fills the window and the white mark shows.
bool start_page_drew(const Screenshot& s) {
  return s.count_near(kWindow, testsupport::kShellBackground, 3) > kWindowArea / 2 &&
         s.count_near(kWindow, kWhite, 0) > 200;
}

// The stand-in's /app page: black text on a white page.
bool app_page_drew(const Screenshot& s) {
  return s.count_near(kWindow, kWhite, 0) > kWindowArea / 2 &&
         s.count_if(kWindow, [](Rgb p) { return p.r < 80 && p.g < 80 && p.b < 80; }) > 100;
}

size_t offline_red(const Screenshot& s) {
  return s.count_near(kWindow, kOfflineRed, 12);
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
    site_port_ = testsupport::configured_site_port();
    api_port_ = testsupport::configured_api_port();
    ASSERT_NE(site_port_, 0)
        << "this build's site address " << build_config::SITE_URL
        << " names no loopback port; configure with -DMAVREN_SITE_URL=http://127.0.0.1:PORT";
    service_ = std::make_unique<FakeService>(site_port_, api_port_);
    ASSERT_TRUE(start_service())
        << "127.0.0.1:" << site_port_ << " or :" << api_port_
        << " stayed busy for 5 minutes: another end-to-end test probably holds the site "
           "port; run this one when it has ended"
        << (kOwnLoopback ? "" : " (no network namespace of its own: not root?)");
  }

  // The fixed ports may be held by another developer's test for a while.
  bool start_service() {
    auto deadline = std::chrono::steady_clock::now() + 5min;
    while (!service_->start()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2s);
    }
    return true;
  }

  std::optional<Screenshot> shot(const std::string& keep_as) {
    return Screenshot::take((user_ ? user_->home() : shots_dir()) / "screen.ppm", shots_dir() / keep_as);
  }

  // Polls screenshots until pred holds; answers the last one taken.
  std::optional<Screenshot> shot_until(const std::string& keep_as,
                                       const std::function<bool(const Screenshot&)>& pred,
                                       std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<Screenshot> last;
    do {
      last = shot(keep_as);
      if (last && pred(*last)) return last;
      std::this_thread::sleep_for(300ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
  }

  void launch() {
    user_ = std::make_unique<LauncherUser>();
    launcher_ = std::make_unique<LauncherProcess>(*user_);
  }

  bool wait_loaded(std::chrono::milliseconds timeout) {
    const std::string href = service_->site_url() + "/app";
    return service_->wait_report([&](const std::string& r) { return loaded_report(r, href); }, timeout)
        .has_value();
  }

  std::string diagnostics() {
    return "requests for /app:\n" + describe_hits(*service_) +
           (launcher_ ? "launcher output:\n" + launcher_->output() : std::string());
  }

  void TearDown() override {
    if (launcher_) launcher_->stop();
    launcher_.reset();
    user_.reset();
    service_.reset();
  }

  uint16_t site_port_ = 0, api_port_ = 0;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<LauncherUser> user_;
  std::unique_ptr<LauncherProcess> launcher_;
};

TEST_F(ShellE2E, StartPageHandsOverToTheSite) {
  service_->script_app_statuses({}, 200);
  launch();
  ASSERT_TRUE(wait_loaded(60s)) << "the window never reached /app\n" << diagnostics();
  EXPECT_EQ(checks(*service_).size(), 1u);
  auto app = shot_until("handover-app.png", app_page_drew, 15s);
  ASSERT_TRUE(app.has_value()) << "no screenshot";
  EXPECT_TRUE(app_page_drew(*app)) << "the /app page did not draw";
  EXPECT_TRUE(launcher_->running());
}

TEST_F(ShellE2E, ThreeChecksFourSecondsApart) {
  service_->script_app_statuses({503, 503}, 200);
  launch();
  ASSERT_TRUE(wait_loaded(60s)) << diagnostics();
  auto hits = checks(*service_);
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 1; i < hits.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(hits[i].at - hits[i - 1].at);
    EXPECT_GE(gap, 3s) << "pause before check " << i + 1 << ": " << gap.count() << " ms";
    EXPECT_LE(gap, 5s) << "pause before check " << i + 1 << ": " << gap.count() << " ms";
  }
}

// The retry button: the widest light band in the window (white while the pointer is over it).
std::optional<testsupport::Rect> retry_button(const Screenshot& s) {
  auto button = s.band(kWindow, kRetryButton, 2, 300);
  return button ? button : s.band(kWindow, kWhite, 0, 300);
}

TEST_F(ShellE2E, OfflinePanelThenTryAgain) {
  service_->stop();
  auto started = std::chrono::steady_clock::now();
  launch();

  // Loading while the six checks run (about 20 s). On a busy machine the page
  // may draw first when they are over; the panel is a fault only before the
  // five 4 s pauses can have passed.
  auto loading = shot_until("offline-1-loading.png", start_page_drew, 60s);
  auto drawn_after = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(loading.has_value()) << "no screenshot";
  ASSERT_TRUE(start_page_drew(*loading)) << "the start page did not draw\n" << diagnostics();
  if (drawn_after < 19s) {
    EXPECT_EQ(offline_red(*loading), 0u) << "the offline panel shows before the checks are done";
  }

  // The panel as it settles: the retry button turns usable (and opaque) just
  // after the panel shows, so the first frame with red may not have it yet.
  auto offline = shot_until(
      "offline-2-panel.png", [](const Screenshot& s) { return offline_red(s) > 5 && retry_button(s); }, 90s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(offline && offline_red(*offline) > 5) << "the offline panel never showed\n" << diagnostics();
  EXPECT_GE(took, 19s) << "six attempts take five pauses of 4 s";
  EXPECT_TRUE(start_page_drew(*offline));

  auto button = retry_button(*offline);
  ASSERT_TRUE(button.has_value()) << "no retry button on the offline panel";
  EXPECT_GE(button->height, 40);
  EXPECT_LE(button->height, 50);

  ASSERT_TRUE(start_service()) << "the stand-in could not listen again on its port";
  service_->clear_hits();
  auto x = testsupport::X11Client::open();
  ASSERT_TRUE(x) << "no X client";
  ASSERT_TRUE(x->click(button->x + 12, button->y + button->height / 2)) << "no XTEST extension";
  ASSERT_TRUE(wait_loaded(30s)) << "Try again did not reach /app\n" << diagnostics();
  EXPECT_EQ(checks(*service_).size(), 1u);
  auto app = shot_until("offline-3-app.png", app_page_drew, 30s);
  ASSERT_TRUE(app.has_value());
  EXPECT_TRUE(app_page_drew(*app));
}

// Real time: a check that gets no answer is given up after 8 s, then the
// next check follows the 4 s pause.
TEST_F(ShellE2E, HungCheckIsAbandonedAfterEightSeconds) {
  service_->set_app_hang(true);
  launch();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (checks(*service_).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  service_->set_app_hang(false);
  auto hits = checks(*service_);
  ASSERT_GE(hits.size(), 2u) << diagnostics();
  auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(hits[1].at - hits[0].at);
  EXPECT_GE(gap, 11s) << gap.count() << " ms\n" << diagnostics();
  EXPECT_LE(gap, 13500ms) << gap.count() << " ms\n" << diagnostics();
  ASSERT_TRUE(wait_loaded(30s)) << diagnostics();
  EXPECT_EQ(checks(*service_).size(), 2u);
}

}  // namespace
