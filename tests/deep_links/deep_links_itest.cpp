// The four gates inside a running application on the headless backend: deep
// links against window "main", the navigation guard as the web view's hook,
// and the download policy as its download handler. Fake xdg-open and
// dbus-send programs first on PATH record every call's arguments, so what
// would reach the browser or the file manager can be read back.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <thread>

#include "deep_links/deep_links.h"
#include "downloads/downloads.h"
#include "framework/app.h"
#include "framework/headless.h"
#include "framework/plugins.h"
#include "logs/logs.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using Args = std::vector<std::string>;

namespace {

// Tests look these texts up as substrings of the kept warnings and of the log file. Both contain
// "deep link", so counting that shorter text catches either one at once.
constexpr const char* kWarnRejected = "Rejected an unsupported launcher deep link";
constexpr const char* kWarnNavigate = "Market deep link could not navigate the launcher window";

// Shell built-ins only, so PATH may hold nothing but the fakes. Each call gets
// the next free number; its argument count is written last, once the
// arguments are on disk.
constexpr const char* kFake = R"(#!/bin/sh
rec="$FAKE_REC/@NAME@"
n=1
while [ -e "$rec.$n.argc" ]; do n=$((n+1)); done
i=0
for a in "$@"; do
  i=$((i+1))
  printf '%s' "$a" > "$rec.$n.$i"
done
echo $# > "$rec.$n.argc"
exit 0
)";

// Site and API sit on different hosts, so the tests can tell pages and downloads of one from those
// of the other.
mavren::ServiceConfig test_config() {
  mavren::ServiceConfig c;
  c.site_url = "https://mavren.example";
  c.api_url = "https://api.mavren.example";
  return c;
}

// What FileManager1.ShowItems receives for a path (the file: URI).
std::string file_uri(const fs::path& p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The byte has to be unsigned: a negative value would be undefined for isalnum and a negative
  // index after the shift. Bytes outside the unreserved set and '/' become %XX, so "MatchOne
  // (1).dem" ends as "MatchOne%20%281%29.dem".
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Polls about every 10 ms against the steady clock, which changes to the wall clock do not affect.
// The last check after the deadline counts a condition that came true during the final sleep.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Each test gets its own directory tree, environment, log and backend. start() runs the
// application on the thread loop_, handle() passes links to its main loop, and the assertions read
// back what the backend, the log and the fakes recorded. stop() runs from the destructor, so a
// test that ends early still shuts the loop down.
class Gates : public ::testing::Test {
 protected:
  Gates()
      : home_("HOME", (tmp_.path() / "home").string()),
        config_home_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
        data_home_("XDG_DATA_HOME", (tmp_.path() / "data").string()),
        path_("PATH", (tmp_.path() / "bin").string()),
        rec_env_("FAKE_REC", (tmp_.path() / "rec").string()),
        downloads_(tmp_.path() / "home" / "Downloads"),
        log_dir_(tmp_.path() / "logs") {
    // The fakes need both directories before their first call: "bin" is the whole PATH, and "rec"
    // is where the scripts write without creating it themselves.
    fs::create_directories(tmp_.path() / "bin");
    fs::create_directories(tmp_.path() / "rec");
    fs::create_directories(log_dir_);
    install("xdg-open");
    install("dbus-send");
    logs::reset_for_tests(log_dir_);
  }

  ~Gates() override {
    // The loop has to end before the log is reset and before members go away. Destroying a
    // std::thread that is still joinable would terminate the whole test program.
    stop();
    logs::reset_for_tests(std::nullopt);
  }

  void install(const std::string& name) {
    std::string script = kFake;
    // The 6 is the length of "@NAME@", which occurs once in the script. With "xdg-open" the
    // records become xdg-open.1.argc, xdg-open.1.1 and so on, so the two programs count their
    // calls separately.
    script.replace(script.find("@NAME@"), 6, name);
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before it is made executable.
    std::ofstream(tmp_.path() / "bin" / name) << script;
    fs::permissions(tmp_.path() / "bin" / name, fs::perms::owner_all);
  }

  // Starts the application; window "main" is created by the start-up hook,
  // hidden, with the guard and the download policy in place.
  void start(bool with_main = true) {
    // The hooks below capture this copy by value, so they hold no reference to the fixture's own
    // config_ while they run on the loop thread.
    auto cfg = config_;
    framework::WindowConfig main;
    main.label = "main";
    // The window is listed in the context but not created from there, because the setup hook has
    // to pass the download handler along with it. That also lets start(false) run the application
    // without any "main".
    main.create = false;
    main.url = "index.html";
    main.visible = false;

    framework::Builder b;
    b.backend(be_).args({"/x/mavren-launcher"});
    b.plugin(
        framework::navigation_plugin("navigation-guard", [cfg](const framework::NavigationRequest& request) {
          return mavren::on_navigation(cfg, request.url, request.may_open_externally);
        }));
    b.setup([cfg, main, with_main](framework::AppHandle& app) -> util::Result<void> {
      // An empty result counts as success, so the application keeps running with no window.
      if (!with_main) return {};
      framework::WindowOptions options;
      options.on_download = [cfg](framework::DownloadEvent& e) {
        return mavren::on_webview_download(cfg, e);
      };
      auto w = app.create_window(main, options);
      if (!w) return std::unexpected(w.error());
      return {};
    });
    framework::Context ctx;
    ctx.identifier = "org.mavren.launcher.test";
    ctx.product_name = "MAVREN";
    ctx.windows = {main};
    auto built = b.build(std::move(ctx));
    ASSERT_TRUE(built) << built.error().message;
    // The handle has to be taken first, since the next line moves the application into the thread,
    // which then owns it until run() returns.
    app_ = built->handle();
    loop_ = std::thread([app = std::move(*built)]() mutable { app.run(nullptr); });
    // Returning earlier would let a test race the start-up. Once the first page is recorded, a
    // count of navigations taken by the test already includes it, and further entries come from
    // the test's own links.
    ASSERT_TRUE(wait_until([&] { return be_->running(); }));
    if (with_main) {
      ASSERT_TRUE(wait_until([&] { return !be_->window("main").navigations.empty(); }))
          << "window main loads its first page";
    }
  }

  void stop() {
    // Nothing to join when start() never got as far as the thread, or when stop() has already run.
    if (!loop_.joinable()) return;
    // The exit request comes before the join, which would otherwise wait for a loop that nobody
    // has told to end.
    app_.exit(0);
    loop_.join();
  }

  void handle(const std::vector<std::string>& links) {
    // The call waits until the main loop has run the lambda. That makes the captures by reference
    // valid, and lets tests read windows and warnings right afterwards without polling.
    ASSERT_TRUE(be_->run_on_main_sync([&] { mavren::handle_deep_links(app_, config_, links); }));
  }

  // Counts lines, not occurrences: a warning that held the text twice would still add one.
  size_t warnings(std::string_view text) {
    size_t n = 0;
    for (const auto& line : logs::kept_warnings())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  std::string log_text() { return read_all(log_dir_ / "launcher.log"); }

  // The arguments of the fake's call number n (1-based); none when not (yet) made.
  std::optional<Args> call(const std::string& name, int n) {
    std::ifstream in(tmp_.path() / "rec" / (name + "." + std::to_string(n) + ".argc"));
    int argc = -1;
    // The read fails while the file is missing and also while it is still empty, since the shell
    // creates it before echo fills it. A number here means that the argument files are complete.
    if (!(in >> argc)) return std::nullopt;
    Args args;
    // Argument files are numbered from 1, as the script increments i before writing, while the
    // returned vector starts at 0.
    for (int i = 1; i <= argc; ++i)
      args.push_back(
          read_all(tmp_.path() / "rec" / (name + "." + std::to_string(n) + "." + std::to_string(i))));
    return args;
  }
  std::optional<Args> wait_call(const std::string& name, int n) {
    std::optional<Args> args;
    // The outcome of the wait can be ignored: after a timeout args is still empty, and the
    // caller's comparison fails on that.
    wait_until([&] { return (args = call(name, n)).has_value(); });
    return args;
  }
  // Long enough for a wrongly started helper to have left its trace.
  void settle() { std::this_thread::sleep_for(300ms); }

  // Members are initialised in this order, whatever the initialiser list says. The directory comes
  // first because the environment values and paths after it are built from it, and it is destroyed
  // after them.
  testsupport::TempDir tmp_;
  ScopedEnv home_, config_home_, data_home_, path_, rec_env_;
  fs::path downloads_, log_dir_;
  mavren::ServiceConfig config_ = test_config();
  // Shared with the application through the builder, so the test can inspect windows, trigger page
  // events and inject failures while the loop runs.
  std::shared_ptr<framework::headless::HeadlessBackend> be_ = framework::headless::make_headless_backend();
  framework::AppHandle app_;
  std::thread loop_;
};

TEST_F(Gates, MarketLinkOpensThePageAndBringsUpTheWindow) {
  start();
  // The window starts hidden, and minimising it as well makes the checks below cover showing,
  // restoring and focusing.
  ASSERT_TRUE(be_->run_on_main_sync([&] { (void)app_.get_window("main")->minimize(); }));
  handle({"mavren://open?path=/market"});
  auto w = be_->window("main");
  EXPECT_EQ(w.navigations.back(), "https://mavren.example/market");
  EXPECT_EQ(w.url, "https://mavren.example/market");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);

  // The value decodes to "/market/sell?item=007". The leading zeros have to survive into the
  // address, so the item is not to be turned into a number and back.
  handle({"mavren://open/?path=%2Fmarket%2Fsell%3Fitem%3D007"});
  EXPECT_EQ(be_->window("main").navigations.back(), "https://mavren.example/market/sell?item=007");
  EXPECT_EQ(warnings("deep link"), 0u);
}

TEST_F(Gates, ListIsHandledInOrderEachLinkOnItsOwn) {
  start();
  size_t before = be_->window("main").navigations.size();
  // The first and fourth links navigate. Item 0 and the upper-case host are rejected with a
  // warning each, and the sign-in link does neither, which gives two pages and two warnings. A bad
  // link must not stop those after it.
  handle({"mavren://open?path=/market", "mavren://open?path=/market/sell?item=0",
          "mavren://auth/callback?code=c0de", "mavren://open?path=/market/sell?item=42",
          "mavren://OPEN?path=/market"});
  auto nav = be_->window("main").navigations;
  ASSERT_EQ(nav.size(), before + 2);
  EXPECT_EQ(nav[before], "https://mavren.example/market");
  EXPECT_EQ(nav[before + 1], "https://mavren.example/market/sell?item=42");
  EXPECT_EQ(warnings(kWarnRejected), 2u);
  EXPECT_TRUE(be_->window("main").visible);
}

TEST_F(Gates, OneLinkOfEachKind) {
  start();
  size_t before = be_->window("main").navigations.size();
  handle({"mavren://open?path=/market", "mavren://auth/callback?code=s3cr3t-code&state=st4te",
          "mavren://evil/?token=t0ken-value"});
  EXPECT_EQ(be_->window("main").navigations.size(), before + 1);
  EXPECT_EQ(warnings(kWarnRejected), 1u);
  std::string log = log_text();
  EXPECT_NE(log.find(std::string("WARN ") + kWarnRejected), std::string::npos) << log;
  // Neither the rejected link nor the sign-in link's secrets reach the log.
  for (const char* secret : {"s3cr3t-code", "st4te", "t0ken-value", "mavren://evil"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(Gates, SignInCallbackBringsUpTheWindowWithoutNavigating) {
  start();
  size_t before = be_->window("main").navigations.size();
  handle({"mavren://auth/anything"});
  auto w = be_->window("main");
  // The callback raises the window but leaves the current page in place.
  EXPECT_EQ(w.navigations.size(), before);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(warnings("deep link"), 0u);
}

TEST_F(Gates, RejectedLinksChangeNothing) {
  start();
  auto before = be_->window("main");
  // A fragment, a foreign scheme, an empty string and bytes that are not valid UTF-8: each one has
  // to yield its own warning, hence four.
  handle({"mavren://open?path=/market#top", "https://mavren.example/market", "", "\xff\xfe"});
  auto after = be_->window("main");
  EXPECT_EQ(after.navigations, before.navigations);
  EXPECT_FALSE(after.visible);
  EXPECT_EQ(warnings(kWarnRejected), 4u);
  std::string log = log_text();
  EXPECT_EQ(log.find("#top"), std::string::npos) << log;
}

TEST_F(Gates, MarketLinkThatCannotNavigateLeavesTheWindowAlone) {
  start();
  auto before = be_->window("main");
  // Navigation has to be tried before the window is raised. In the opposite order the window would
  // already be visible when the failure arrives, and the checks below would fail.
  be_->fail_window_op("navigate", "the web view is gone");
  handle({"mavren://open?path=/market"});
  auto after = be_->window("main");
  EXPECT_EQ(after.navigations, before.navigations);
  EXPECT_FALSE(after.visible);
  EXPECT_EQ(after.show_order, before.show_order);
  EXPECT_EQ(warnings(kWarnNavigate), 1u);
  EXPECT_NE(log_text().find(std::string("WARN ") + kWarnNavigate), std::string::npos);
}

TEST_F(Gates, MarketLinkWithoutMainWindowIsDropped) {
  start(false);
  handle({"mavren://open?path=/market"});
  EXPECT_FALSE(be_->window("main").exists);
  // A missing window is passed over silently, unlike a navigation that fails, which warns.
  EXPECT_TRUE(logs::kept_warnings().empty());
}

TEST_F(Gates, GuardKeepsAllowedPagesAndSendsListedLinksToTheBrowser) {
  start();
  EXPECT_TRUE(be_->page_navigates("main", "https://mavren.example/market"));
  EXPECT_TRUE(
      be_->page_navigates("main", "https://steamcommunity.com/openid/login?openid.mode=checkid_setup"));
  EXPECT_TRUE(be_->page_navigates("main", "mavren-app://localhost/index.html"));
  // Neither loaded nor opened anywhere.
  for (const char* url :
       {"https://evil.example/", "http://discord.com/", "https://user@discord.com/",
        "https://mavren-app.localhost/index.html", "http://mavren-app.localhost:1430/index.html",
        "https://notdiscord.com/", "not a url"})
    EXPECT_FALSE(be_->page_navigates("main", url)) << url;
  // A frame of the page loading a listed link: refused, and no browser opens it.
  EXPECT_FALSE(
      be_->page_navigates("main", "https://discord.com/widget?id=1", std::chrono::seconds(10), false));
  // page_navigates reports the guard's answer without moving the recorded address, so it is still
  // the start page even after the accepted calls above.
  EXPECT_EQ(be_->window("main").url, "mavren-app://localhost/index.html");

  // Refused here, opened in the browser: the normalised link as one argument.
  struct Case {
    std::string url, opened;
  };
  // The first link lacks the slash after "openid" that sign-in pages need, so it counts as an
  // ordinary listed link. In the others the host is lowered, the space becomes %20, port 443 is
  // dropped and the backticks become %60, while ; $ ( ) and | arrive unchanged because no shell
  // interprets them.
  const Case cases[] = {
      {"https://steamcommunity.com/openid", "https://steamcommunity.com/openid"},
      {"https://Discord.GG/invite code", "https://discord.gg/invite%20code"},
      {"https://www.faceit.com:443/en/players/x;$(id)`id`|cat",
       "https://www.faceit.com/en/players/x;$(id)%60id%60|cat"},
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_FALSE(be_->page_navigates("main", c.url)) << c.url;
    // Waiting for each call before the next navigation keeps the fake's numbering in step with the
    // table, since it picks its number by looking for finished records.
    EXPECT_EQ(wait_call("xdg-open", ++n), Args{c.opened}) << c.url;
  }
  settle();
  // With three cases this looks for call 4. It also covers the refused addresses further up, whose
  // calls would have taken up numbers.
  EXPECT_FALSE(call("xdg-open", n + 1)) << "nothing else was opened";
  EXPECT_EQ(be_->window("main").url, "mavren-app://localhost/index.html");
  EXPECT_TRUE(logs::kept_warnings().empty());
}

TEST_F(Gates, DownloadsLandInDownloadsAndAreShownSelected) {
  start();
  auto first = be_->download("main", "https://mavren.example/demos/7/file", "Match One.DEM");
  ASSERT_TRUE(first);
  // The suggested name loses its space and its extension is lowered: "Match One.DEM" is saved as
  // "MatchOne.dem".
  EXPECT_EQ(fs::path(*first), downloads_ / "MatchOne.dem");
  auto shown = wait_call("dbus-send", 1);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 9u);
  // Index 7 is the eighth of the nine arguments and carries the file to select.
  EXPECT_EQ((*shown)[7], "array:string:" + file_uri(downloads_ / "MatchOne.dem"));

  // The web view would write the file; the next one with that name gets a counter.
  std::ofstream(*first) << "demo";
  auto second =
      be_->download("main", "https://api.mavren.example/v1/demos/7/file", "/elsewhere/Match One.DEM");
  ASSERT_TRUE(second);
  // The directory in the suggested name is discarded, and "MatchOne.dem" now exists, so " (1)"
  // goes before the extension.
  EXPECT_EQ(fs::path(*second), downloads_ / "MatchOne (1).dem");
  shown = wait_call("dbus-send", 2);
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 9u);
  EXPECT_EQ((*shown)[7], "array:string:" + file_uri(downloads_ / "MatchOne (1).dem"));
  EXPECT_EQ(read_all(downloads_ / "MatchOne.dem"), "demo") << "an existing file is never replaced";

  // Failed, cancelled and foreign downloads show nothing.
  EXPECT_FALSE(be_->download("main", "https://mavren.example/demos/8/file", "other.dem", false));
  EXPECT_FALSE(be_->download("main", "https://mavren.example/report", "report.pdf"));
  EXPECT_FALSE(be_->download("main", "http://api.mavren.example/v1/demos/7/file", "demo.dem"));
  EXPECT_FALSE(be_->download("main", "https://evil.example/demo.dem", "demo.dem"));
  settle();
  // Only the two successful downloads may have reached the file manager, and none of them goes
  // through xdg-open.
  EXPECT_FALSE(call("dbus-send", 3));
  EXPECT_FALSE(call("xdg-open", 1));
  EXPECT_TRUE(logs::kept_warnings().empty());
}

}  // namespace
