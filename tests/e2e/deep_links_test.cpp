// The real launcher under Xvfb: market deep links handed over by a second
// start, links that leave for the system browser (or go nowhere), and
// downloads from the site into the Downloads folder.
//
// The whole test process (and so every launcher it starts, with WebKit's
// helper processes) runs in a network namespace of its own that has only the
// loopback interface (a documentation-range address on it too, see
// configure_loopback), with /etc/resolv.conf pointing at a recording DNS
// stand-in on 127.0.0.1:53 that answers every query with "no such name". No
// address but loopback can be reached, and the tests see every name the
// launcher tried to resolve.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/x11_screen.h"
#include "util/json.h"

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::LauncherProcess;
using testsupport::LauncherUser;

namespace {

// Whether the launcher's draw watchdog still waits: its thread ends once it
// has decided (it sleeps on only after asking for a restart).
bool watchdog_waits(pid_t launcher) {
  return testsupport::has_thread_named(launcher, "mv-watchdog");
}

// ---- an isolated network with a recording resolver ---------------------------

// Answers every DNS query over UDP with NXDOMAIN and remembers the names asked.
class RecordingResolver {
 public:
  ~RecordingResolver() { stop(); }

  bool start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    unsigned char buf[1500];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 12) continue;
      // Header, then the question: length-prefixed labels up to a zero byte.
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && buf[at] != 0 && buf[at] < 64) {
        size_t label = buf[at++];
        if (at + label > size_t(n)) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + at), label);
        at += label;
      }
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      size_t question_end = std::min(size_t(n), at + 5);            // zero byte, type, class
      buf[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));  // a response; RD as asked
      buf[3] = 0x83;                                                // RA, NXDOMAIN
      buf[6] = buf[7] = buf[8] = buf[9] = buf[10] = buf[11] = 0;    // no records
      (void)::sendto(fd_, buf, question_end, 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Set up once, before any test starts a thread (a mount namespace cannot be
// entered by a process with more than one thread).
struct Isolation {
  bool entered = false;  // the namespaces exist (set up or not)
  bool ok = false;
  std::string why;  // when not ok
  RecordingResolver resolver;
};

Isolation& isolation() {
  static Isolation i;
  return i;
}

// lo up, plus a documentation-range address on it (192.0.2.1/32, label
// "lo:1"). Without an address beyond loopback, lookups made with
// AI_ADDRCONFIG (GLib's resolver, and so WebKit's) fail before they send a
// query, and the recording resolver would never see them.
bool configure_loopback() {
  if (!testsupport::bring_loopback_up()) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;

  auto set = [&](unsigned long request, const char* text) {
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &in->sin_addr);
    return ::ioctl(fd, request, &alias) == 0;
  };
  bool ok = set(SIOCSIFADDR, "192.0.2.1") && set(SIOCSIFNETMASK, "255.255.255.255");
  ::close(fd);
  return ok;
}

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& iso = isolation();
    auto fail = [&](std::string what) { iso.why = what + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return fail("unshare of the network and mount namespaces");
    iso.entered = true;
    // Our bind mount must stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
    if (!configure_loopback()) return fail("configuring lo");
    resolv_ = std::filesystem::temp_directory_path() / ("mavren-e2e-resolv-" + std::to_string(::getpid()));
    {
      std::ofstream out(resolv_);
      out << "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n";
    }
    if (::mount(resolv_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return fail("bind-mounting /etc/resolv.conf");
    if (!iso.resolver.start()) return fail("binding 127.0.0.1:53");
    // The stand-in must be what this namespace's programs ask, and it must
    // resolve nothing.
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string probe = "resolver-probe.mavren.example";
    int rc = ::getaddrinfo(probe.c_str(), "443", &hints, &found);
    if (found) ::freeaddrinfo(found);
    auto asked = iso.resolver.names();
    if (rc == 0 || std::find(asked.begin(), asked.end(), probe) == asked.end()) {
      errno = 0;
      return fail("the recording resolver did not see (or did answer) a lookup");
    }
    iso.ok = true;
  }
  void TearDown() override {
    isolation().resolver.stop();
    std::error_code ec;
    if (!resolv_.empty()) std::filesystem::remove(resolv_, ec);
  }

 private:
  std::filesystem::path resolv_;
};

[[maybe_unused]] ::testing::Environment* const kIsolatedNetwork =
    ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

// ---- small helpers ------------------------------------------------------------

std::string js_string(const std::string& text) {
  return util::Json(text).dump();
}

std::optional<util::Json> report_json(const std::string& report) {
  auto j = util::parse_json_strict(report);
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

bool is_report(const std::string& report, const std::string& kind, const std::string& doc = "",
               std::optional<int> step = std::nullopt) {
  auto j = report_json(report);
  if (!j || j->value("kind", "") != kind) return false;
  if (!doc.empty() && j->value("doc", "") != doc) return false;
  if (step && (!j->contains("step") || !(*j)["step"].is_number_integer() || (*j)["step"].get<int>() != *step))
    return false;
  return true;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::set<std::string> folder_entries(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.insert(e.path().filename().string());
  return out;
}

std::vector<std::string> folder_list(const std::filesystem::path& folder) {
  auto entries = folder_entries(folder);
  return {entries.begin(), entries.end()};
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "(none)" : out;
}

// One step of the stepping page: a script, run at once or on the next click.
struct Step {
  // A constructor rather than an aggregate: on lists of aggregates holding a
  // Step, GCC 12 reports a false maybe-uninitialized in optimised builds.
  Step(std::string text, bool click = false) : script(std::move(text)), on_click(click) {}
  std::string script;
  bool on_click = false;
};

// The /app page of these tests. It reports "loaded" (with whether it got the
// page API), then runs its steps one
// at a time: step i waits until the test serves /go/i, then runs its script
// and reports "step", or arms it for the next click on the page, reports
// "step", and reports "clicked" once the click ran it. After the last, /go/N
// makes it report "alive". Every report carries an id of this document, so a
// report from a later page (the same page loaded again, an error page) never
// passes for this one.
std::string stepping_page(const std::vector<Step>& steps) {
  std::string table;
  for (const auto& s : steps)
    table += std::string("    {click: ") + (s.on_click ? "true" : "false") + ", run: function () { " +
             s.script + " }},\n";
  return R"html(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>steps</title></head>
<body style="margin:0;background:#fff;height:100vh">
<p>MAVREN e2e steps</p>
<script>
(function () {
  "use strict";
  var doc = String(Math.random()).slice(2) + "-" + Date.now();
  // A navigation that turns into a download may abort the page's requests
  // in flight, so a report is sent again until the site took it.
  function report(obj, tries) {
    obj.doc = doc;
    obj.href = location.href;
    tries = tries === undefined ? 30 : tries;
    return fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                               body: JSON.stringify(obj)}).then(function (r) {
        if (!r.ok) throw new Error(String(r.status));
      }).catch(function () {
        if (tries <= 1) return;
        return new Promise(function (resolve) { setTimeout(resolve, 150); })
          .then(function () { return report(obj, tries - 1); });
      });
  }
  function download(path) {
    var a = document.createElement("a");
    a.href = path;
    a.setAttribute("download", "");
    document.body.appendChild(a);
    a.click();
    a.remove();
  }
  var steps = [
)html" + table +
         R"html(  ];
  function go(i) {
    return new Promise(function (resolve) {
      (function poll() {
        fetch("/go/" + i, {cache: "no-store"}).then(
          function (r) { if (r.ok) resolve(); else setTimeout(poll, 100); },
          function () { setTimeout(poll, 100); });
      })();
    });
  }
  function attempt(fn) {
    try { fn(); return null; } catch (e) { return String(e); }
  }
  async function run() {
    for (var i = 0; i < steps.length; i++) {
      await go(i);
      const step = steps[i], index = i;
      if (step.click) {
        document.addEventListener("click", function () {
          report({kind: "clicked", step: index, error: attempt(step.run)});
        }, {once: true});
        await report({kind: "step", step: i, error: null});
      } else {
        await report({kind: "step", step: i, error: attempt(step.run)});
      }
    }
    await go(steps.length);
    report({kind: "alive"});
  }
  report({kind: "loaded", api: !!window.__MAVREN__}).then(run);
})();
</script>
</body>
</html>
)html";
}

// ---- the fixture --------------------------------------------------------------

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
    // Half set up, the private network may lack even a working loopback.
    ASSERT_TRUE(!isolation().entered || isolation().ok) << "private network: " << isolation().why;
    const uint16_t site = testsupport::configured_site_port();
    const uint16_t api = testsupport::configured_api_port();
    ASSERT_NE(site, 0) << "configure with -DMAVREN_SITE_URL=http://127.0.0.1:PORT";
    service_ = std::make_unique<FakeService>(site, api);
    // Outside the private network the fixed ports may be held by another test for a while.
    auto deadline = std::chrono::steady_clock::now() + (isolation().ok ? 10s : 5min);
    while (!service_->start()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "127.0.0.1:" << site << " or :" << api << " stayed busy";
      std::this_thread::sleep_for(1s);
    }
    user_ = std::make_unique<LauncherUser>();
    resolved_before_ = isolation().resolver.names().size();
  }

  void TearDown() override {
    // Every test's pages and links stay on loopback: no name is ever looked up.
    if (isolation().ok) {
      auto resolved = resolved_since_setup();
      EXPECT_TRUE(resolved.empty()) << "the launcher tried to resolve: " << join(resolved);
    }
    launcher_.reset();
    user_.reset();
    service_.reset();
  }

  void launch(std::vector<std::string> args = {}) {
    launcher_ = std::make_unique<LauncherProcess>(*user_, args);
  }

  std::string site() const { return service_->site_url(); }

  // Waits for the hand-over to the site's /app; the id of the page's document.
  std::optional<std::string> wait_app(std::chrono::milliseconds timeout = 60s) {
    const std::string href = site() + "/app";
    auto r = service_->wait_report(
        [&](const std::string& text) {
          auto j = report_json(text);
          return j && j->value("kind", "") == "loaded" && j->value("href", "") == href;
        },
        timeout);
    if (!r) return std::nullopt;
    return report_json(*r)->value("doc", "");
  }

  // Lets the stepping page run step i and waits for its report.
  bool run_step(const std::string& doc, int step, std::chrono::milliseconds timeout = 20s) {
    service_->serve("/go/" + std::to_string(step), "go", "text/plain");
    return service_
        ->wait_report([&](const std::string& r) { return is_report(r, "step", doc, step); }, timeout)
        .has_value();
  }
  bool still_alive(const std::string& doc, int steps, std::chrono::milliseconds timeout = 20s) {
    service_->serve("/go/" + std::to_string(steps), "go", "text/plain");
    return service_->wait_report([&](const std::string& r) { return is_report(r, "alive", doc); }, timeout)
        .has_value();
  }

  // What the recording opener programs were started with, by program name.
  std::vector<std::vector<std::string>> opened_by(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (auto argv : user_->opened()) {
      if (argv.empty() || std::filesystem::path(argv[0]).filename() != program) continue;
      argv.erase(argv.begin());
      out.push_back(std::move(argv));
    }
    return out;
  }

  // Requests of the web view itself (the site check's libcurl sends no User-Agent).
  std::vector<FakeService::Hit> page_hits(const std::string& path) const {
    std::vector<FakeService::Hit> out;
    for (auto& h : service_->hits(path))
      if (h.headers.contains("user-agent")) out.push_back(h);
    return out;
  }

  std::vector<std::string> resolved_since_setup() const {
    auto all = isolation().resolver.names();
    return {all.begin() + std::min(resolved_before_, all.size()), all.end()};
  }

  std::string diagnostics() const {
    std::string out = "\nlauncher log:\n" + testsupport::log_dump(*user_);
    if (launcher_) out += "\nlauncher output:\n" + launcher_->output();
    out += "\nreports:\n";
    for (const auto& r : service_->reports()) out += "  " + r + "\n";
    return out;
  }

  std::unique_ptr<FakeService> service_;
  std::unique_ptr<LauncherUser> user_;
  std::unique_ptr<LauncherProcess> launcher_;
  size_t resolved_before_ = 0;
};

// ---- market deep links from a second start ------------------------------------

TEST_F(LauncherE2E, SecondStartWithAMarketLinkNavigatesAndShowsTheMainWindow) {
  auto x = testsupport::X11Client::open();
  ASSERT_TRUE(x) << "no X client";
  // Started hidden: the window shows only because of a second start.
  launch({"--minimized"});
  ASSERT_TRUE(wait_app()) << "the window never reached /app" << diagnostics();
  ASSERT_FALSE(testsupport::wait_main_window_viewable(*x, true, 1500ms)) << "the window showed by itself";

  struct Case {
    std::string link;
    std::string path, query;  // the page the window goes to; empty: rejected
  };
  const std::vector<Case> cases = {
      {"mavren://open?path=/market", "/market", ""},
      {"mavren://open/?path=%2Fmarket%2Fsell%3Fitem%3D007", "/market/sell", "item=007"},
      {"mavren://open?path=/market/sell?item=0000000000", "", ""},
      {"mavren://open?path=https://evil.example/", "", ""},
      {"mavren://OPEN?path=/market", "", ""},
  };
  size_t rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    service_->clear_hits();
    LauncherProcess second(*user_, {c.link});
    auto ended = second.wait_exit(20s);
    ASSERT_TRUE(ended) << "the second start did not end" << diagnostics();
    EXPECT_EQ(testsupport::describe(*ended), "exit code 0") << second.output();
    if (c.path.empty()) {
      ++rejected;
      EXPECT_TRUE(testsupport::wait_for_log_message(*user_, "Rejected an unsupported launcher deep link", 10s,
                                                    rejected))
          << diagnostics();
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(page_hits("/market").empty() && page_hits("/market/sell").empty())
          << "a rejected link navigated";
      continue;
    }
    const std::string href = site() + c.path + (c.query.empty() ? "" : "?" + c.query);
    EXPECT_TRUE(service_->wait_report(
        [&](const std::string& r) {
          auto j = report_json(r);
          return j && j->value("kind", "") == "loaded" && j->value("href", "") == href;
        },
        20s))
        << "the window did not load " << href << diagnostics();
    auto hits = page_hits(c.path);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].query, c.query);
    EXPECT_TRUE(testsupport::wait_main_window_viewable(*x, true, 10s)) << "the main window is not shown";
  }
  EXPECT_EQ(
      testsupport::count_log_messages(*user_, "Market deep link could not navigate the launcher window"), 0u);
  EXPECT_EQ(user_->launcher_processes().size(), 1u) << "the second starts must all have ended";
  EXPECT_TRUE(launcher_->running());
}

// ---- links that leave the launcher --------------------------------------------

TEST_F(LauncherE2E, AllowedExternalLinksOpenInTheBrowserAndOthersGoNowhere) {
  if (!isolation().ok)
    GTEST_SKIP() << "these links name outside hosts; without a private network (" << isolation().why
                 << ") a faulty guard would reach them";
  struct Case {
    Step step;
    std::optional<std::string> opened;  // what the browser gets, if anything
  };
  auto assign = [](const std::string& url) { return "location.href = " + js_string(url) + ";"; };
  auto open = [](const std::string& url) { return "window.open(" + js_string(url) + ");"; };
  auto link = [](const std::string& url) {
    return "var a = document.createElement('a'); a.href = " + js_string(url) +
           "; document.body.appendChild(a); a.click(); a.remove();";
  };
  auto blank_link = [](const std::string& url) {
    return "var a = document.createElement('a'); a.href = " + js_string(url) +
           "; a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove();";
  };
  auto frame = [](const std::string& url) {
    return "var f = document.createElement('iframe'); f.src = " + js_string(url) +
           "; document.body.appendChild(f);";
  };
  // Pages that open a listed site at once, loaded as frames of the site's origin and of the API's
  // (which gets no page API).
  service_->serve("/frame-open.html",
                  "<body><script>window.open('https://steamcommunity.com/id/from-a-frame');</script></body>",
                  "text/html; charset=utf-8");
  service_->serve("/frame-blank.html",
                  "<body><script>var a = document.createElement('a'); a.href = "
                  "'https://discord.gg/from-a-frame'; a.target = '_blank'; document.body.appendChild(a); "
                  "a.click();</script></body>",
                  "text/html; charset=utf-8");
  // A local server on a loopback name is nothing of ours: never shown.
  FakeService loopback(testsupport::free_loopback_port());
  ASSERT_TRUE(loopback.start());
  const std::string loopback_page =
      "http://mavren-app.localhost:" + std::to_string(loopback.site_port()) + "/";
  const std::vector<Case> cases = {
      // The player's own navigation leaves; a script's without a click does not.
      {{assign("https://DISCORD.gg/mavren"), true}, "https://discord.gg/mavren"},
      {{assign("https://discord.gg/unclicked")}, std::nullopt},
      // A frame of the page loading a listed site: neither shown nor opened.
      {{frame("https://discord.com/widget?id=1&theme=dark")}, std::nullopt},
      {{assign(loopback_page)}, std::nullopt},
      // New windows from a timer or a fetch's answer, with no click behind
      // them, from the page or any of its frames: none reaches the browser.
      {{open("https://steamcommunity.com/id/x")}, std::nullopt},
      {{blank_link("https://discord.gg/unclicked-blank")}, std::nullopt},
      {{frame(site() + "/frame-open.html")}, std::nullopt},
      {{frame(site() + "/frame-blank.html")}, std::nullopt},
      {{frame(service_->api_url() + "/frame-open.html")}, std::nullopt},
      {{frame(service_->api_url() + "/frame-blank.html")}, std::nullopt},
      {{open("https://Steamcommunity.com/id/clicked"), true}, "https://steamcommunity.com/id/clicked"},
      {{blank_link("https://www.faceit.com:443/en/players/x?a=1#top"), true},
       "https://www.faceit.com/en/players/x?a=1#top"},
      {{assign("https://evil.example/")}, std::nullopt},
      {{open("https://evil.example/")}, std::nullopt},
      {{open("https://evil.example/"), true}, std::nullopt},
      {{blank_link("https://evil.example/"), true}, std::nullopt},
      {{link("https://evil.example/x")}, std::nullopt},
      // A listed domain, but not over https, or with a user name.
      {{assign("http://discord.gg/mavren")}, std::nullopt},
      {{blank_link("https://user@discord.gg/mavren"), true}, std::nullopt},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back(c.step);
  service_->serve("/app", stepping_page(steps), "text/html; charset=utf-8");
  auto x = testsupport::X11Client::open();
  ASSERT_TRUE(x) << "no X client";
  launch();
  auto doc = wait_app();
  ASSERT_TRUE(doc) << "the window never reached /app" << diagnostics();
  ASSERT_TRUE(testsupport::wait_main_window_viewable(*x, true, 10s));

  std::vector<std::vector<std::string>> expected;
  size_t resolved_seen = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].step.script + (cases[i].step.on_click ? " (on a click)" : ""));
    ASSERT_TRUE(run_step(*doc, int(i))) << "the page did not run its step" << diagnostics();
    if (cases[i].step.on_click) {
      auto w = testsupport::find_main_window(*x);
      ASSERT_TRUE(w && x->click(w->x + w->width / 2, w->y + w->height / 2));
      ASSERT_TRUE(service_->wait_report(
          [&](const std::string& r) { return is_report(r, "clicked", *doc, int(i)); }, 10s))
          << "the click did not reach the page" << diagnostics();
    }
    if (cases[i].opened) {
      expected.push_back({*cases[i].opened});
      EXPECT_TRUE(testsupport::wait_until(10s, [&] {
        return opened_by("xdg-open").size() >= expected.size();
      })) << "the browser was not asked to open the link";
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(opened_by("xdg-open"), expected);
    // Keep the later cases apart from a missed one.
    expected = opened_by("xdg-open");
    auto resolved = resolved_since_setup();
    EXPECT_EQ(resolved.size(), resolved_seen) << "looked up: " << join(resolved);
    resolved_seen = resolved.size();
  }
  EXPECT_TRUE(still_alive(*doc, int(cases.size()))) << "the /app page did not stay" << diagnostics();
  EXPECT_EQ(page_hits("/app").size(), 1u) << "the window loaded /app again";
  EXPECT_EQ(opened_by("xdg-open"), expected);
  EXPECT_TRUE(opened_by("dbus-send").empty() && opened_by("gio").empty());
  EXPECT_TRUE(loopback.hits("/").empty()) << "the loopback server was asked for a page";
  // The frames did load (from both origins) and run: nothing but the gesture rule kept their windows in.
  EXPECT_EQ(page_hits("/frame-open.html").size(), 2u);
  EXPECT_EQ(page_hits("/frame-blank.html").size(), 2u);
}

// ---- the page API's boundary ----------------------------------------------------

TEST_F(LauncherE2E, PageScriptsCannotTakeTheKeyForgeDeepLinksOrLagTheFullScreenAnswer) {
  // After load, the page replaces every global a call could go through and
  // looks for the key in whatever passes them.
  const std::string theft = R"js(
    var seen = [], hex = /[0-9a-f]{64}/;
    function look(v) { try { if (hex.test(String(v))) seen.push(String(v)); } catch (e) {} }
    var realStringify = JSON.stringify;
    JSON.stringify = function (v) { var t = realStringify.apply(JSON, arguments); look(t); return t; };
    var RealPromise = Promise;
    window.Promise = function (ex) { return new RealPromise(ex); };
    window.Promise.resolve = function (v) { look(v); return RealPromise.resolve(v); };
    window.Promise.reject = function (v) { return RealPromise.reject(v); };
    Object.defineProperty(Object.prototype, "toJSON", {configurable: true,
      get: function () { if (this && typeof this.key === "string") look(this.key); return undefined; }});
    window.__MAVREN__.invoke("launcher_version").then(function (v) {
      delete Object.prototype.toJSON; window.Promise = RealPromise;
      report({kind: "theft", version: v, stolen: seen.length});
    }, function (e) {
      delete Object.prototype.toJSON; window.Promise = RealPromise;
      report({kind: "theft", error: String(e), stolen: seen.length});
    });
  )js";
  const std::string fullscreen = R"js(
    var api = window.__MAVREN__;
    api.invoke("toggle_launcher_fullscreen").then(function (first) {
      return api.invoke("toggle_launcher_fullscreen").then(function (second) {
        report({kind: "fullscreen", answers: [first, second]});
      });
    }).catch(function (e) { report({kind: "fullscreen", error: String(e)}); });
  )js";
  const std::string forged = R"js(
    window.__MAVREN__.invoke("plugin:event|emit", {event: "deep-link://new-url",
                                                   payload: ["mavren://open?path=/market"]})
      .then(function () { report({kind: "forged"}); },
            function (e) { report({kind: "forged", error: String(e)}); });
  )js";
  const std::string to_api = "location.href = " + js_string(service_->api_url() + "/app") + ";";
  service_->serve("/app", stepping_page({{theft}, {fullscreen}, {forged}, {to_api}}),
                  "text/html; charset=utf-8");
  launch();
  auto doc = wait_app();
  ASSERT_TRUE(doc) << "the window never reached /app" << diagnostics();
  auto loaded = service_->wait_report([&](const std::string& r) { return is_report(r, "loaded", *doc); }, 1s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*report_json(*loaded))["api"], true) << "the site's page has no page API";

  auto wait_kind = [&](const std::string& kind) -> util::Json {
    auto r = service_->wait_report([&](const std::string& t) { return is_report(t, kind, *doc); }, 20s);
    return r ? *report_json(*r) : util::Json(nullptr);
  };
  ASSERT_TRUE(run_step(*doc, 0)) << diagnostics();
  auto stolen = wait_kind("theft");
  ASSERT_TRUE(stolen.is_object()) << "no answer to the call" << diagnostics();
  EXPECT_EQ(stolen["stolen"], 0) << "the page saw the invoke key";
  EXPECT_TRUE(stolen.contains("version")) << stolen.dump();

  ASSERT_TRUE(run_step(*doc, 1)) << diagnostics();
  auto toggled = wait_kind("fullscreen");
  EXPECT_EQ(toggled["answers"], util::Json::array({true, false})) << toggled.dump();

  ASSERT_TRUE(run_step(*doc, 2)) << diagnostics();
  auto emitted = wait_kind("forged");
  ASSERT_TRUE(emitted.is_object()) << diagnostics();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(page_hits("/market").empty()) << "a page's event was taken for a deep link";
  EXPECT_EQ(testsupport::count_log_messages(*user_, "Rejected an unsupported launcher deep link"), 0u);

  // A page of another origin the window may show gets no page API. (The step
  // leaves the page, so its own report may never arrive.)
  service_->serve("/go/3", "go", "text/plain");
  auto other = service_->wait_report(
      [&](const std::string& r) {
        auto j = report_json(r);
        return j && j->value("kind", "") == "loaded" && j->value("href", "") == service_->api_url() + "/app";
      },
      20s);
  ASSERT_TRUE(other) << "the API's page never loaded" << diagnostics();
  EXPECT_EQ((*report_json(*other))["api"], false) << "a page of the API origin got the page API";
  EXPECT_TRUE(launcher_->running());
}

// ---- a cold start through a link ------------------------------------------------

TEST_F(LauncherE2E, ColdStartThroughAMarketLinkIsNoFailureToDraw) {
  user_ = std::make_unique<LauncherUser>(LauncherUser::Options{.appdata = true});
  launch({"mavren://open?path=/market"});
  const std::string href = site() + "/market";
  ASSERT_TRUE(service_->wait_report(
      [&](const std::string& r) {
        auto j = report_json(r);
        return j && j->value("kind", "") == "loaded" && j->value("href", "") == href;
      },
      60s))
      << "the window did not load " << href << diagnostics();
  // The draw watchdog started before the page could load; it decides 12 s
  // after its start, and its thread then ends.
  EXPECT_TRUE(testsupport::wait_until(40s, [&] { return !watchdog_waits(launcher_->pid()); }))
      << diagnostics();
  EXPECT_EQ(testsupport::count_log_messages(
                *user_, "the launcher window did not draw, restarting it with GPU acceleration off"),
            0u)
      << diagnostics();
  EXPECT_FALSE(std::filesystem::exists(user_->software_render_marker()));
  EXPECT_TRUE(launcher_->running());
  EXPECT_EQ(user_->launcher_processes().size(), 1u);
}

// ---- downloads ------------------------------------------------------------------

std::string random_bytes(size_t n) {
  std::mt19937 gen(20240611);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

TEST_F(LauncherE2E, DownloadsLandUnderSafeFreeNamesAndAreShownInTheFileManager) {
  const std::string demo = random_bytes(300 * 1024);
  service_->serve("/files/match", demo, "application/octet-stream", "Match One.DEM");
  service_->serve("/files/report", "%PDF-1.4\n%%EOF\n", "application/pdf", "report.pdf");
  const std::vector<Step> steps = {
      {"download('/files/match');"},  {"location.href = '/files/match';"},
      {"download('/files/match');"},  // after the download folder moved
      {"download('/files/report');"}, {"location.href = '/files/report';"},
  };
  service_->serve("/app", stepping_page(steps), "text/html; charset=utf-8");
  launch();
  auto doc = wait_app();
  ASSERT_TRUE(doc) << "the window never reached /app" << diagnostics();

  const auto downloads = user_->home() / "Downloads";
  const auto incoming = user_->home() / "Incoming";
  const std::vector<std::filesystem::path> landings = {
      downloads / "MatchOne.dem", downloads / "MatchOne (1).dem", incoming / "MatchOne.dem"};
  for (size_t i = 0; i < landings.size(); ++i) {
    SCOPED_TRACE(landings[i].string());
    if (i == 2) {
      // The XDG download folder of this user moves; the next download follows it.
      std::ofstream out(user_->config_home() / "user-dirs.dirs");
      out << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
    }
    ASSERT_TRUE(run_step(*doc, int(i))) << diagnostics();
    ASSERT_TRUE(testsupport::wait_until(20s, [&] { return opened_by("dbus-send").size() > i; }))
        << "the file manager was not asked to show the download; " << landings[i].parent_path()
        << " holds: " << join(folder_list(landings[i].parent_path())) << diagnostics();
    EXPECT_TRUE(testsupport::read_whole_file(landings[i]) == demo)
        << "the file does not hold the served bytes";
    const auto argv = opened_by("dbus-send")[i];
    std::vector<std::string> uris;
    for (const auto& a : argv)
      if (a.find("file://") != std::string::npos) uris.push_back(a);
    ASSERT_EQ(uris.size(), 1u) << join(argv);
    const std::string prefix = "array:string:file://";
    ASSERT_TRUE(uris[0].starts_with(prefix)) << uris[0];
    EXPECT_EQ(percent_decode(uris[0].substr(prefix.size())), landings[i].string());
  }
  const size_t report_requests_before = service_->hits("/files/report").size();
  for (size_t i = landings.size(); i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].script);
    ASSERT_TRUE(run_step(*doc, int(i))) << diagnostics();
  }
  // The web view asked for the file (the second request may be answered from
  // its cache); then nothing may follow.
  EXPECT_TRUE(testsupport::wait_until(10s, [&] {
    return service_->hits("/files/report").size() >= report_requests_before + 1;
  })) << "the page's report.pdf downloads never reached the site";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(still_alive(*doc, int(steps.size()))) << "the /app page did not stay" << diagnostics();

  EXPECT_EQ(folder_entries(downloads), (std::set<std::string>{"MatchOne.dem", "MatchOne (1).dem"}));
  EXPECT_EQ(folder_entries(incoming), (std::set<std::string>{"MatchOne.dem"}));
  EXPECT_EQ(opened_by("dbus-send").size(), landings.size()) << "a cancelled download was shown";
  EXPECT_TRUE(opened_by("xdg-open").empty());
  EXPECT_EQ(page_hits("/app").size(), 1u) << "the window loaded /app again";
}

}  // namespace
