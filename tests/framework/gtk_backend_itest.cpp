// The gtk backend with real GTK windows and WebKit web views (under Xvfb):
// app pages from our scheme, remote pages from a loopback HTTP server, the
// page bridge, navigation, downloads, cookies and window operations. Only
// the backend interface is used, not the framework's core.
#include <httplib.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/gtk/entry.h"
#include "support/fake_tray_host.h"
#include "support/launcher_process.h"
#include "support/paths.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using framework::Backend;
using framework::WindowEvent;
using framework::WindowEventKind;

// The program runs as a user of its own: GTK, GStreamer and WebKit keep
// caches under HOME and the XDG folders, and the tray writes its icon under
// the runtime folder; none of that may land in the machine's user.
testsupport::TempDir& user_folder() {
  static testsupport::TempDir dir;
  return dir;
}
const bool kUserSet = [] {
  const auto& home = user_folder().path();
  for (const char* sub : {".cache", ".config", ".local/share", "run"})
    std::filesystem::create_directories(home / sub);
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  return true;
}();

// The program's session bus is a private one, made before any case first
// connects to the session bus: GLib keeps one session connection for the
// whole process, so a bus made by a later case would not be the one the
// backend (tray, toasts) talks to; and no notification service or tray host
// of the machine's own session answers these cases. It lasts as long as the
// program: the backends keep their connection to the end, and GTestDBus ends
// the daemon when the program does.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // g_test_dbus_up() sets DBUS_SESSION_BUS_ADDRESS and unsets these.
    std::vector<std::pair<const char*, std::string>> kept;
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR"})
      if (const char* value = std::getenv(name)) kept.emplace_back(name, value);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    for (const auto& [name, value] : kept) ::setenv(name, value.c_str(), 1);
  }
  static std::string address() {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return a ? a : "";
  }

 private:
  GTestDBus* bus_ = nullptr;
};
[[maybe_unused]] const auto* const kPrivateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

constexpr const char* kIdentifier = "com.example.gtk-itest";

// The test's page API, placed in every top document before the page's
// scripts with that document's own key; every message carries the key.
constexpr const char* kInitScript = R"JS((function (send) {
  var post = (text) => new Promise((resolve) => send(text, resolve));
  var key = "__MAVREN_DOCUMENT_KEY__";
  window.__test = {
    send: (value) => { value.key = key; return post(JSON.stringify(value)); },
    raw: post,
  };
  window.__test.send({kind: 'init', href: location.href});
  return (d) => window.__test.send({kind: 'event', delivery: d});
})
)JS";

constexpr const char* kIndexHtml = R"HTML(<!doctype html>
<html><head><title>start</title><script src="app.js"></script></head>
<body><p>été</p></body></html>
)HTML";

// Walks through the bridge: a reply, a reply from another thread, a dropped
// reply and a message that is not a string.
constexpr const char* kAppJs = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  window.__test.send({kind: 'ready', href: location.href});
  if (!location.search.includes('bridge')) return;
  try {
    const data = await fetch('/data.json');
    const missing = await fetch('/missing.txt');
    const reply = await window.__test.send({
      kind: 'hello', charset: document.characterSet, body: document.querySelector('p').textContent,
      data_status: data.status, data_type: data.headers.get('content-type'), data: await data.json(),
      missing_status: missing.status});
    document.title = reply;
    await window.__test.send({kind: 'echo', reply: reply, title: document.title});
    const threaded = await window.__test.send({kind: 'threaded'});
    await window.__test.send({kind: 'threaded-done', reply: threaded});
    const dropped = await window.__test.send({kind: 'drop'});
    await window.__test.send({kind: 'dropped', reply: dropped});
    const nonstring = await window.__test.raw(42);
    await window.__test.send({kind: 'nonstring', reply: nonstring});
  } catch (e) {
    window.__test.send({kind: 'error', message: String(e)});
  }
});
)JS";

const std::map<std::string, std::string> kAssets = {
    {"/index.html", kIndexHtml},
    {"/app.js", kAppJs},
    {"/data.json", R"({"answer":42})"},
};

// A loopback web site that records which paths were asked for.
class LoopbackSite {
 public:
  LoopbackSite() {
    server_.set_keep_alive_timeout(1);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }
  ~LoopbackSite() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
    }
    if (req.path == "/cookie.html") {
      res.set_header("Set-Cookie", "session=abc123; Path=/");
      res.set_header("Set-Cookie", "theme=dark; Path=/");
    }
    if (req.path == "/files/report.txt") {
      res.set_header("Content-Disposition", "attachment; filename=\"report.txt\"");
      res.set_content("report body\n", "text/plain");
    } else if (req.path == "/files/data.bin") {
      res.set_content(std::string("\x01\x02\x03", 3), "application/octet-stream");
    } else {
      res.set_content("<!doctype html><title>remote</title><p>remote page</p>", "text/html");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> hits_;
};

struct Step {
  std::string what;
  std::function<bool()> done;  // called on the main thread until it answers true
};

// Runs the backend's loop on this thread and walks through the steps from
// posted callbacks; ends the loop when all are done or after `limit`.
// Answers the step that never finished (empty when all did).
std::string drive(Backend& backend, std::vector<Step> steps, std::chrono::seconds limit = 60s) {
  size_t next = 0;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        backend.post([&] { backend.quit(); });
        return;
      }
      backend.post([&] {
        while (next < steps.size() && steps[next].done()) ++next;
        if (next == steps.size()) backend.quit();
      });
      std::this_thread::sleep_for(20ms);
    }
  });
  backend.run();
  stop = true;
  ticker.join();
  return next < steps.size() ? steps[next].what : "";
}

// Runs `action` once, as a step that is done at once.
Step act(std::string what, std::function<void()> action) {
  return Step{std::move(what), [action = std::move(action)] {
                action();
                return true;
              }};
}

struct Message {
  util::Json body;
  framework::PageOrigin origin;
  bool current_key = false;  // carried the key the window held for its document then
};

class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
    backend_ = framework::make_gtk_backend();
    framework::BackendSetup setup;
    setup.identifier = kIdentifier;
    setup.assets = &kAssets;
    setup.data_dir = data_.path().string();
    auto ready = backend_->init(setup);
    ASSERT_TRUE(ready) << ready.error().message;
  }

  void TearDown() override {
    for (auto& t : repliers_) t.join();
    // Windows left open would keep their web views loading into later tests.
    for (auto& w : windows_) (void)w->close();
  }
  ~GtkBackendTest() override {
    windows_.clear();
    backend_.reset();
    // The case's data folder goes with the fixture: its web processes first.
    testsupport::end_web_processes();
  }

  // Hooks that record what the window reports and answer every message with
  // {"ok":"pong:<kind>"} (the "drop" message is never answered).
  framework::WindowHooks recording_hooks() {
    framework::WindowHooks hooks;
    hooks.on_event = [this](const WindowEvent& e) { events_.push_back(e); };
    hooks.on_navigation = [this](const framework::NavigationRequest& request) {
      navigations_.push_back(request.url);
      return allow_(request.url);
    };
    hooks.on_page_committed = [this](const std::string&) {
      ++commits_;
      current_key_.clear();
    };
    hooks.on_document_key = [this](const std::string& key) { current_key_ = key; };
    hooks.page_api = [] { return std::string(kInitScript); };
    hooks.on_download = [this](framework::DownloadEvent& e) {
      downloads_.push_back(e);
      if (e.kind == framework::DownloadEvent::Kind::Requested) return on_download_(e);
      return true;
    };
    hooks.on_page_message = [this](framework::PageMessage m) {
      auto body = util::parse_json_strict(m.text);
      ASSERT_TRUE(body) << m.text;
      const std::string key = body->value("key", "");
      messages_.push_back(Message{*body, m.origin, !key.empty() && key == current_key_});
      const std::string kind = body->value("kind", "");
      const std::string answer = R"({"ok":"pong:)" + kind + R"("})";
      if (kind == "drop") return;
      if (kind == "threaded") {
        repliers_.emplace_back([reply = m.reply, answer] { reply(answer); });
        return;
      }
      m.reply(answer);
      m.reply(R"({"ok":"a second answer is ignored"})");
    };
    return hooks;
  }

  // The last message of `kind` (from the page at `href`, when given).
  const Message* find(const std::string& kind, const std::string& href = "") const {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
      if (it->body.value("kind", "") == kind && (href.empty() || it->body.value("href", "") == href))
        return &*it;
    return nullptr;
  }

  std::shared_ptr<framework::WindowBackend> open(const std::string& url,
                                                 framework::WindowConfig config = {}) {
    if (config.label.empty()) config.label = "main";
    auto window = backend_->create_window(config, url, recording_hooks());
    EXPECT_TRUE(window) << (window ? "" : window.error().message);
    if (!window) return nullptr;
    windows_.push_back(*window);
    return *window;
  }

  bool saw(WindowEventKind kind) const {
    for (const auto& e : events_)
      if (e.kind == kind) return true;
    return false;
  }

  std::string app_url(const std::string& page) const { return backend_->app_page_url(page); }

  testsupport::TempDir data_;
  std::shared_ptr<Backend> backend_;
  std::function<bool(const std::string&)> allow_ = [](const std::string&) { return true; };
  std::function<bool(framework::DownloadEvent&)> on_download_ = [](framework::DownloadEvent&) {
    return false;
  };
  std::vector<Message> messages_;
  std::vector<std::string> navigations_;
  std::vector<WindowEvent> events_;
  std::vector<framework::DownloadEvent> downloads_;
  std::vector<std::thread> repliers_;
  std::vector<std::shared_ptr<framework::WindowBackend>> windows_;
  int commits_ = 0;
  std::string current_key_;  // what on_document_key named last, since the last commit
};

TEST_F(GtkBackendTest, LocalPageTalksThroughTheBridge) {
  const std::string url = app_url("index.html?bridge");
  EXPECT_EQ(app_url("index.html"), "mavren-app://localhost/index.html");
  EXPECT_EQ(backend_->local_scheme(), "mavren-app");
  auto window = open(url);
  ASSERT_TRUE(window);

  const std::string stuck =
      drive(*backend_, {{"the page finished its calls", [&] { return find("nonstring"); }}});
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;

  const Message* init = find("init", url);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->origin.local);
  EXPECT_EQ(init->origin.url, url);

  const Message* hello = find("hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->origin.local);
  EXPECT_EQ(hello->body["charset"], "UTF-8");
  EXPECT_EQ(hello->body["body"], "été");
  EXPECT_EQ(hello->body["data_status"], 200);
  EXPECT_EQ(hello->body["data_type"], "application/json");
  EXPECT_EQ(hello->body["data"]["answer"], 42);
  EXPECT_EQ(hello->body["missing_status"], 404);

  const Message* echo = find("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body["reply"], R"({"ok":"pong:hello"})");
  EXPECT_EQ(echo->body["title"], R"({"ok":"pong:hello"})");
  EXPECT_EQ(find("threaded-done")->body["reply"], R"({"ok":"pong:threaded"})");
  // Unanswered or malformed calls still settle, with an error in the page API's shape.
  EXPECT_EQ(find("dropped")->body["reply"], R"({"err":"The launcher did not answer."})");
  EXPECT_EQ(find("nonstring")->body["reply"], R"({"err":"A bridge message must be a string."})");
  EXPECT_EQ(find("error"), nullptr);

  ASSERT_FALSE(navigations_.empty());
  EXPECT_EQ(navigations_.front(), url);
  EXPECT_GE(commits_, 1);
}

TEST_F(GtkBackendTest, OriginIsLocalOnlyForPagesOurSchemeServed) {
  LoopbackSite site;
  struct Case {
    std::string url;
    bool local;
  };
  const std::vector<Case> cases = {
      {app_url("index.html"), true},
      {app_url("missing.html"), false},  // answered 404 by our handler: not one of our pages
      {site.url("/page.html"), false},
      {app_url("index.html?again"), true},  // served again into the same web view
  };
  auto window = open(cases.front().url);
  ASSERT_TRUE(window);
  std::vector<Step> steps;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i > 0)
      steps.push_back(
          act("navigate to " + cases[i].url, [&, i] { EXPECT_TRUE(window->navigate(cases[i].url)); }));
    steps.push_back({"the page " + cases[i].url, [&, i] { return find("init", cases[i].url); }});
  }
  const std::string stuck = drive(*backend_, steps);
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;
  for (const auto& c : cases) {
    const Message* init = find("init", c.url);
    ASSERT_TRUE(init) << c.url;
    EXPECT_EQ(init->origin.local, c.local) << c.url;
    EXPECT_EQ(init->origin.url, c.url);
    EXPECT_TRUE(init->current_key) << c.url;
  }
}

// WebKit swaps web processes between our scheme's pages and a site's; a
// document that starts in the other process, however soon after the last
// commit, still carries the key the window holds for it, and no key is
// handed out twice.
TEST_F(GtkBackendTest, EachDocumentCarriesItsOwnKeyAcrossProcessSwaps) {
  LoopbackSite site;
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i)
    urls.push_back(i % 2 ? site.url("/page.html?" + std::to_string(i))
                         : app_url("index.html?" + std::to_string(i)));
  auto window = open(urls.front());
  ASSERT_TRUE(window);
  std::vector<Step> steps;
  for (size_t i = 0; i < urls.size(); ++i) {
    // The next navigation starts as soon as the document is committed.
    if (i > 0)
      steps.push_back(act("navigate to " + urls[i], [&, i] { EXPECT_TRUE(window->navigate(urls[i])); }));
    steps.push_back({"the commit of " + urls[i], [&, i] { return commits_ > static_cast<int>(i); }});
  }
  for (const auto& url : urls) steps.push_back({"the page " + url, [&, url] { return find("init", url); }});
  const std::string stuck = drive(*backend_, steps);
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;
  std::set<std::string> keys;
  for (const auto& url : urls) {
    const Message* init = find("init", url);
    ASSERT_TRUE(init) << url;
    EXPECT_TRUE(init->current_key) << url << " carried " << init->body.value("key", "");
    const std::string key = init->body.value("key", "");
    EXPECT_EQ(key.size(), 64u) << url;
    EXPECT_TRUE(keys.insert(key).second) << url << " got an earlier document's key";
  }
  // Only the last document's key is the window's now.
  EXPECT_EQ(find("init", urls.back())->body.value("key", ""), current_key_);
}

TEST_F(GtkBackendTest, NavigationHookDecidesAndNoWindowOpens) {
  LoopbackSite site;
  const std::string index = app_url("index.html");
  const std::string blocked = site.url("/blocked");
  const std::string popup = site.url("/popup");
  const std::string allowed = site.url("/allowed.html");
  allow_ = [](const std::string& url) { return url.find("/blocked") == std::string::npos; };
  auto window = open(index);
  ASSERT_TRUE(window);
  auto asked = [&](const std::string& url) {
    return std::find(navigations_.begin(), navigations_.end(), url) != navigations_.end();
  };

  const std::string stuck =
      drive(*backend_,
            {
                {"the app page", [&] { return find("ready", index); }},
                act("follow a refused link", [&] { window->eval("location.href = '" + blocked + "';"); }),
                {"the hook asked about the refused link", [&] { return asked(blocked); }},
                act("open a new window",
                    [&] {
                      window->eval("const a = document.createElement('a'); a.href = '" + popup +
                                   "'; a.target = '_blank'; document.body.appendChild(a); a.click();");
                    }),
                {"the hook asked about the new window", [&] { return asked(popup); }},
                act("follow an allowed link", [&] { window->eval("location.href = '" + allowed + "';"); }),
                {"the allowed page", [&] { return find("init", allowed); }},
            });
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;

  EXPECT_EQ(site.hits("/blocked"), 0);
  EXPECT_EQ(site.hits("/popup"), 0) << "a new-window request must not load anywhere";
  EXPECT_EQ(site.hits("/allowed.html"), 1);
  auto now = window->url();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, allowed);
}

TEST_F(GtkBackendTest, DownloadsFollowTheHook) {
  LoopbackSite site;
  const std::string index = app_url("index.html");
  const std::string report = site.url("/files/report.txt");
  const std::string data = site.url("/files/data.bin");
  const auto target = data_.path() / "saved-report.txt";
  on_download_ = [&](framework::DownloadEvent& e) {
    if (e.url != report) return false;
    e.destination = target.string();
    return true;
  };
  auto window = open(index);
  ASSERT_TRUE(window);
  auto finished = [&](const std::string& url) {
    for (const auto& e : downloads_)
      if (e.kind == framework::DownloadEvent::Kind::Finished && e.url == url) return true;
    return false;
  };

  const std::string stuck =
      drive(*backend_, {
                           {"the app page", [&] { return find("init", index); }},
                           act("download an attachment", [&] { window->navigate(report); }),
                           {"the attachment finished", [&] { return finished(report); }},
                           act("download a refused file", [&] { window->navigate(data); }),
                           {"the refused file finished", [&] { return finished(data); }},
                       });
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;

  std::vector<framework::DownloadEvent> report_events, data_events;
  for (const auto& e : downloads_) (e.url == report ? report_events : data_events).push_back(e);
  ASSERT_EQ(report_events.size(), 2u);
  EXPECT_EQ(report_events[0].kind, framework::DownloadEvent::Kind::Requested);
  EXPECT_EQ(report_events[0].destination, "report.txt");  // the suggested name only
  EXPECT_EQ(report_events[1].kind, framework::DownloadEvent::Kind::Finished);
  EXPECT_TRUE(report_events[1].success);
  EXPECT_EQ(report_events[1].destination, target.string());
  std::ifstream saved(target);
  std::stringstream content;
  content << saved.rdbuf();
  EXPECT_EQ(content.str(), "report body\n");

  ASSERT_EQ(data_events.size(), 2u);
  EXPECT_EQ(data_events[0].destination, "data.bin");
  EXPECT_EQ(data_events[1].kind, framework::DownloadEvent::Kind::Finished);
  EXPECT_FALSE(data_events[1].success) << "a refused download must not report success";

  auto now = window->url();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, index) << "a download does not replace the page";
}

TEST_F(GtkBackendTest, CookiesAreReadDeletedAndKeptOnDisk) {
  LoopbackSite site;
  const std::string page = site.url("/cookie.html");
  auto window = open(page);
  ASSERT_TRUE(window);
  auto has_session = [&](const std::vector<framework::Cookie>& cookies) {
    for (const auto& c : cookies)
      if (c.name == "session") return true;
    return false;
  };
  std::vector<framework::Cookie> before, after;

  const std::string stuck =
      drive(*backend_, {
                           {"the page that sets a cookie", [&] { return find("init", page); }},
                           // The network process may store the answer's cookies
                           // after the page has started.
                           {"the store holding the page's cookies",
                            [&] {
                              auto read = window->cookies_for_url(site.url("/"));
                              if (read) before = *read;
                              return read && has_session(before);
                            }},
                           act("delete, read again",
                               [&] {
                                 for (const auto& c : before) {
                                   if (c.name == "session") {
                                     EXPECT_TRUE(window->delete_cookie(c));
                                   }
                                 }
                                 // Named without its value; one that is not there is no failure.
                                 EXPECT_TRUE(window->delete_cookie({"theme", "", "127.0.0.1", "/"}));
                                 EXPECT_TRUE(window->delete_cookie({"absent", "", "127.0.0.1", "/"}));
                                 auto again = window->cookies_for_url(site.url("/"));
                                 ASSERT_TRUE(again) << again.error().message;
                                 after = *again;
                               }),
                       });
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;

  ASSERT_TRUE(has_session(before));
  for (const auto& c : before) {
    if (c.name != "session") continue;
    EXPECT_EQ(c.value, "abc123");
    EXPECT_EQ(c.domain, "127.0.0.1");
    EXPECT_EQ(c.path, "/");
  }
  EXPECT_FALSE(has_session(after));
  for (const auto& c : after) EXPECT_NE(c.name, "theme");
  // The backend keeps its data and cache right in the folder it was given.
  EXPECT_TRUE(std::filesystem::exists(data_.path() / "data" / "cookies.sqlite"));
  EXPECT_TRUE(std::filesystem::is_directory(data_.path() / "cache"));
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "webview"));
  EXPECT_FALSE(window->cookies_for_url("not a url"));
}

TEST_F(GtkBackendTest, WindowOperations) {
  framework::WindowConfig config;
  config.title = "first";
  config.width = 640;
  config.height = 480;
  config.min_width = 320;
  config.min_height = 240;
  config.center = true;
  config.visible = false;
  const std::string index = app_url("index.html");
  auto window = open(index, config);
  ASSERT_TRUE(window);
  double scale = 1;
  auto inner_is = [&](double w, double h) {
    auto size = window->inner_size();
    return size && size->width == static_cast<uint32_t>(std::lround(w * scale)) &&
           size->height == static_cast<uint32_t>(std::lround(h * scale));
  };
  auto resized_to = [&](double w, double h) {
    for (const auto& e : events_)
      if (e.kind == WindowEventKind::Resized &&
          e.size.width == static_cast<uint32_t>(std::lround(w * scale)) &&
          e.size.height == static_cast<uint32_t>(std::lround(h * scale)))
        return true;
    return false;
  };

  const std::string stuck = drive(
      *backend_, {
                     {"the app page", [&] { return find("init", index); }},
                     act("starts hidden, then shows",
                         [&] {
                           EXPECT_EQ(window->is_visible(), false);
                           EXPECT_TRUE(window->show());
                           EXPECT_EQ(window->is_visible(), true);
                           auto s = window->scale_factor();
                           ASSERT_TRUE(s);
                           EXPECT_GE(*s, 1.0);
                           scale = *s;
                         }),
                     {"the configured size", [&] { return inner_is(640, 480) && resized_to(640, 480); }},
                     act("resize",
                         [&] {
                           EXPECT_TRUE(window->set_size({700, 500}));
                         }),
                     {"the new size", [&] { return inner_is(700, 500) && resized_to(700, 500); }},
                     act("the other operations",
                         [&] {
                           auto outer = window->outer_size();
                           ASSERT_TRUE(outer);
                           EXPECT_GE(outer->width, 700 * scale);
                           auto monitor = window->current_monitor();
                           ASSERT_TRUE(monitor);
                           ASSERT_TRUE(monitor->has_value());
                           EXPECT_GT((*monitor)->work_area_size.width, 0u);
                           EXPECT_GE((*monitor)->scale_factor, 1.0);
                           EXPECT_TRUE(window->center());
                           EXPECT_TRUE(window->set_zoom(1.25));
                           EXPECT_FALSE(window->set_zoom(0));
                           EXPECT_FALSE(window->set_zoom(std::nan("")));
                           EXPECT_FALSE(window->set_size({0, 100}));
                           EXPECT_TRUE(window->set_title("second"));
                           // The state asked for, before the window manager confirms it.
                           EXPECT_TRUE(window->set_fullscreen(true));
                           auto on = window->is_fullscreen();
                           ASSERT_TRUE(on);
                           EXPECT_TRUE(*on);
                           EXPECT_TRUE(window->set_fullscreen(false));
                           auto off = window->is_fullscreen();
                           ASSERT_TRUE(off);
                           EXPECT_FALSE(*off);
                           EXPECT_TRUE(window->minimize());
                           EXPECT_TRUE(window->is_minimized().has_value());
                           EXPECT_TRUE(window->unminimize());
                           EXPECT_TRUE(window->set_focus());
                           auto drag = window->start_dragging();
                           ASSERT_FALSE(drag);
                           EXPECT_EQ(drag.error().message, "no mouse button press to start dragging from");
                           EXPECT_EQ(window->url(), index);
                           EXPECT_TRUE(window->eval("window.__test.send({kind: 'eval'});"));
                         }),
                     {"the evaluated script's message", [&] { return find("eval"); }},
                     act("hide and close",
                         [&] {
                           EXPECT_TRUE(window->hide());
                           EXPECT_EQ(window->is_visible(), false);
                           EXPECT_TRUE(window->close());
                         }),
                     {"the window is destroyed", [&] { return saw(WindowEventKind::Destroyed); }},
                 });
  ASSERT_EQ(stuck, "") << "stuck waiting for: " << stuck;

  for (auto result : {window->show(), window->hide(), window->navigate(index), window->set_title("x")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "window not found");
  }
  ASSERT_FALSE(window->url());
  EXPECT_EQ(window->url().error().message, "window not found");
  EXPECT_EQ(find("ran"), nullptr);
  EXPECT_FALSE(window->cookies_for_url(index));
}

TEST_F(GtkBackendTest, PostRunsOnTheMainThreadUntilTheLoopEnds) {
  EXPECT_TRUE(backend_->on_main_thread());
  std::atomic<bool> ran_on_main{false}, off_main_answer{true};
  std::thread poster([&] {
    off_main_answer = backend_->on_main_thread();
    backend_->post([&] {
      ran_on_main = backend_->on_main_thread();
      backend_->quit();
    });
  });
  std::thread watchdog([&] {
    std::this_thread::sleep_for(30s);
    backend_->post([&] { backend_->quit(); });
  });
  backend_->run();
  poster.join();
  EXPECT_TRUE(ran_on_main);
  EXPECT_FALSE(off_main_answer);
  EXPECT_FALSE(backend_->post([] {})) << "the loop has ended";
  watchdog.detach();  // its post is refused now that the loop has ended
}

TEST_F(GtkBackendTest, TrayWritesItsIconAndRefusesBadOnes) {
  framework::Icon icon;
  icon.width = icon.height = 16;
  icon.rgba.assign(16 * 16 * 4, '\x7f');
  std::vector<framework::TrayMenuItem> items = {{"open", "Open", true}, {"quit", "Quit", true}};
  auto created = backend_->create_tray("main", "Tooltip", icon, items, {});
  ASSERT_TRUE(created) << created.error().message;
  const std::filesystem::path png =
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / kIdentifier / "tray" / "tray-main.png";
  std::ifstream file(png, std::ios::binary);
  std::string signature(8, '\0');
  file.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << png;

  framework::Icon bad = icon;
  bad.rgba.resize(10);
  EXPECT_FALSE(backend_->create_tray("bad", "Tooltip", bad, items, {}));
  EXPECT_FALSE(backend_->create_tray("empty", "Tooltip", framework::Icon{}, items, {}));
}

// A tray host that is already there when the icon is made must end up
// showing it, even when the indicator's first registration goes nowhere. Its
// own start can miss a watcher already on the bus, and a watcher that refuses
// the first registration (one still starting up may) leaves it the same way:
// given up until the watcher's name changes owner. The refusal is the case a
// test can make happen every time.
TEST_F(GtkBackendTest, TrayIconRegistersAfterTheTrayHostRefusedItOnce) {
  testsupport::FakeTrayHost host(PrivateBus::address(), 1);
  framework::Icon icon;
  icon.width = icon.height = 16;
  icon.rgba.assign(16 * 16 * 4, '\x7f');
  auto created = backend_->create_tray("main", "Tooltip", icon, {{"quit", "Quit", true}}, {});
  ASSERT_TRUE(created) << created.error().message;
  std::atomic<bool> registered{false};
  std::thread waiter([&] {
    registered = host.wait_item(30s);
    backend_->post([&] { backend_->quit(); });
  });
  backend_->run();
  waiter.join();
  EXPECT_TRUE(registered) << "the icon never registered after " << host.registration_calls()
                          << " registration calls";
  EXPECT_GE(host.registration_calls(), 2) << "the icon asked to register only once";
}

// A notification service (org.freedesktop.Notifications) on a bus of the
// test's own, answering on a thread and main context of its own, so the
// backend's blocking call is answered while the test thread waits in it.
class FakeNotifications {
 public:
  struct Shown {
    std::string app, summary, body;
  };

  explicit FakeNotifications(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNotifications() {
    {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 10s, [&] { return context_ != nullptr || failed_; });
      if (context_)
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_);
    }
    thread_.join();
  }
  bool wait_owned(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return owned_ || failed_; }) && owned_;
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)XML";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNotifications*>(self_ptr);
    const std::string name = method;
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->shown_.push_back({app, summary, body});
        id = static_cast<guint32>(self->shown_.size());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "mavren-tests", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint owner = 0;
    if (connection && info) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self_ptr) {
            auto* self = static_cast<FakeNotifications*>(self_ptr);
            std::lock_guard lock(self->mutex_);
            self->owned_ = true;
            self->cv_.notify_all();
          },
          nullptr, this, nullptr);
    }
    {
      std::lock_guard lock(mutex_);
      if (connection && info) {
        context_ = context;
        loop_ = loop;
      } else {
        failed_ = true;
      }
    }
    cv_.notify_all();
    if (connection && info) g_main_loop_run(loop);
    if (owner) g_bus_unown_name(owner);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (info) g_dbus_node_info_unref(info);
    if (error) g_error_free(error);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Shown> shown_;
};

TEST(GtkBackendToasts, ReachTheNotificationServiceOrFailWithItsText) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
  const std::string address = PrivateBus::address();
  ASSERT_FALSE(address.empty());
  auto backend = framework::make_gtk_backend();
  framework::BackendSetup setup;
  setup.identifier = kIdentifier;
  auto ready = backend->init(setup);
  ASSERT_TRUE(ready) << ready.error().message;

  // Nobody serves notifications yet: the toast fails with the bus's own text.
  auto refused = backend->show_toast({kIdentifier, "Title", "Body", std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  {
    FakeNotifications service(address);
    ASSERT_TRUE(service.wait_owned(10s));
    auto shown = backend->show_toast({kIdentifier, "Match found", "Accept within 20 s", std::nullopt});
    ASSERT_TRUE(shown) << shown.error().message;
    auto seen = service.shown();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app, kIdentifier);
    EXPECT_EQ(seen[0].summary, "Match found");
    EXPECT_EQ(seen[0].body, "Accept within 20 s");
  }
}

int init_without_display() {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto backend = framework::make_gtk_backend();
  auto ready = backend->init({});
  if (ready || ready.error().message != "no display available") return 1;
  auto window = backend->create_window({}, backend->app_page_url("index.html"), {});
  if (window || window.error().message != "no display available") return 2;
  if (backend->message_box(nullptr, "t", "x", framework::mb::OK) != 0) return 3;
  return 0;
}

TEST(GtkBackendWithoutDisplay, InitFailsWithItsSentence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(init_without_display()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
