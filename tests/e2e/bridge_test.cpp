// The real launcher against the loopback site: the start page's check hands
// the window over to /app, and that remote page reaches the launcher through
// the WebKitGTK bridge (a command answer and a heartbeat event).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "identity/identity.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/paths.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = testsupport::isolate_network_namespace();

// The first report of that kind, parsed.
std::optional<util::Json> wait_kind(FakeService& service, const std::string& kind,
                                    std::chrono::milliseconds timeout) {
  auto is_kind = [&](const std::string& text) {
    auto j = util::Json::parse(text, nullptr, false);
    return j.is_object() && j.value("kind", "") == kind;
  };
  auto text = service.wait_report(is_kind, timeout);
  if (!text) return std::nullopt;
  return util::Json::parse(*text);
}

// The site stand-in up on the build's site port, serving `app_page` as /app
// when one is given (else its own).
::testing::AssertionResult start_site(FakeService& service, const char* app_page = nullptr) {
  if (!kOwnLoopback)
    return ::testing::AssertionFailure() << "no network namespace of the test's own (needs root)";
  if (!wait_until(10s, [&] { return service.start(); }))
    return ::testing::AssertionFailure() << "port " << configured_site_port() << " stays busy";
  if (app_page != nullptr) service.serve("/app", app_page, "text/html; charset=utf-8");
  return ::testing::AssertionSuccess();
}

TEST(Bridge, StartPageHandsOverToTheSiteWhosePageReachesTheLauncher) {
  FakeService service(configured_site_port());
  ASSERT_TRUE(start_site(service));
  LauncherUser user;
  LauncherProcess launcher(user);

  auto loaded = wait_kind(service, "loaded", 30s);
  ASSERT_TRUE(loaded) << "/app never loaded\n" << log_dump(user) << launcher.output();
  EXPECT_EQ((*loaded)["href"], service.site_url() + "/app");
  // The start page's check, then the window's own load.
  EXPECT_GE(service.hits("/app").size(), 2u);

  auto version = wait_kind(service, "version", 10s);
  ASSERT_TRUE(version) << "no version report";
  EXPECT_EQ(*version, (util::Json{{"kind", "version"}, {"value", std::string(mavren::LAUNCHER_VERSION)}}));

  // The heartbeat repeats an unchanged state every 16 s; the page listens
  // only once it has loaded, so the first one it sees may be the repeat.
  auto heartbeat = wait_kind(service, "heartbeat", 40s);
  ASSERT_TRUE(heartbeat) << "no heartbeat reached the page";
  EXPECT_EQ(*heartbeat,
            util::Json::parse(R"({"kind":"heartbeat","payload":{"running":false,"confirmed":false}})"));
  EXPECT_TRUE(launcher.running()) << log_dump(user);
}

// A site page written against the framework's module shape: every module it
// expects, the event module's round trip through the launcher, and the
// refusals the permission sets give the deep-link and updater modules.
constexpr const char* kShapePage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>shape</title></head><body><script>
(function () {
  "use strict";
  function report(obj) {
    fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify(obj)}).catch(function () {});
  }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  function settle(p) {
    return Promise.resolve().then(function () { return p(); })
      .then(function (v) { return {ok: v === undefined ? null : v}; }, function (e) { return {err: text(e)}; });
  }
  var api = window.__MAVREN__ || {};
  var names = {
    core: ["invoke"], event: ["listen", "once", "emit", "emitTo"],
    notification: ["isPermissionGranted", "requestPermission", "sendNotification"],
    deepLink: ["getCurrent", "isRegistered", "register", "unregister"],
    updater: ["check", "download", "install", "downloadAndInstall"]
  };
  var missing = [];
  Object.keys(names).forEach(function (m) {
    names[m].forEach(function (f) { if (!api[m] || typeof api[m][f] !== "function") missing.push(m + "." + f); });
  });
  if (typeof api.invoke !== "function" || typeof api.listen !== "function") missing.push("aliases");
  var heard = [];
  var heartbeat = new Promise(function (resolve) {
    api.event.listen("launcher-heartbeat", function (e) { resolve(e.payload); })
      .then(function (unlisten) { if (typeof unlisten !== "function") missing.push("unlisten"); });
  });
  var echoes = new Promise(function (resolve) {
    // once: the first of the two emits only; listen: both, then unlistened.
    api.event.once("shape-echo", function (e) { heard.push("once " + e.payload.n); })
      .then(function () { return api.event.listen("shape-echo", function (e) {
        heard.push("listen " + e.payload.n);
        if (e.payload.n === 2) resolve();
      }); })
      .then(function () { return api.event.emit("shape-echo", {n: 1}); })
      .then(function () { return api.event.emitTo("main", "shape-echo", {n: 2}); });
  });
  Promise.all([
    settle(function () { return api.core.invoke("launcher_version"); }),
    settle(function () { return api.notification.isPermissionGranted(); }),
    settle(function () { return api.notification.requestPermission(); }),
    settle(function () { return api.updater.check(); }),
    settle(function () { return api.deepLink.getCurrent(); }),
    settle(function () { return echoes.then(function () { return heard; }); }),
    settle(function () { return heartbeat; })
  ]).then(function (r) {
    report({kind: "shape", missing: missing, notification: window.Notification.permission,
            version: r[0], granted: r[1], permission: r[2], updater: r[3], deepLink: r[4],
            heard: r[5], heartbeat: r[6]});
  });
})();
</script></body></html>
)html";

TEST(Bridge, SitePageFindsTheFrameworkModulesOnTheApiObject) {
  FakeService service(configured_site_port());
  ASSERT_TRUE(start_site(service, kShapePage));
  LauncherUser user;
  LauncherProcess launcher(user);

  // The heartbeat repeats every 16 s; the page may just have missed one.
  auto shape = wait_kind(service, "shape", 60s);
  ASSERT_TRUE(shape) << "no report from the page\n" << log_dump(user) << launcher.output();
  const util::Json expected = {
      {"kind", "shape"},
      {"missing", util::Json::array()},
      {"notification", "granted"},
      {"version", {{"ok", std::string(mavren::LAUNCHER_VERSION)}}},
      {"granted", {{"ok", true}}},
      {"permission", {{"ok", "granted"}}},
      {"updater", {{"err", "Command plugin:updater|check not allowed by ACL"}}},
      {"deepLink", {{"err", "Command plugin:deep-link|get_current not allowed by ACL"}}},
      {"heard", {{"ok", {"once 1", "listen 1", "listen 2"}}}},
      {"heartbeat", {{"ok", {{"running", false}, {"confirmed", false}}}}},
  };
  EXPECT_EQ(*shape, expected);
  EXPECT_TRUE(launcher.running()) << log_dump(user);
}

// A granted page that sends the bridge what a hostile script could: it looks
// for a way to post text past the page API (there is none: the page
// extension's send is held in the API's closure), arguments nested 1,000
// deep, a message over the size bound and one with 60,000 distinct keys;
// after each it checks the launcher still answers.
constexpr const char* kHostilePage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>hostile</title></head><body><script>
(function () {
  "use strict";
  function report(obj) {
    fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify(obj)}).catch(function () {});
  }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  var api = window.__MAVREN__;
  var deep = [];
  for (var i = 0; i < 1000; ++i) deep = [deep];
  var wide = {};
  for (var k = 0; k < 60000; ++k) wide["k" + k] = k;
  function settle(p) {
    return p.then(function (v) { return {ok: v}; }, function (e) { return {err: text(e)}; });
  }
  function call(args) { return function () { return settle(api.invoke("launcher_version", args)); }; }
  var probes = [
    ["raw_post", function () {
      var handlers = window.webkit && window.webkit.messageHandlers;
      return Promise.resolve(handlers && handlers.mavren ? {ok: "a raw handler is there"} : {err: "none"});
    }],
    ["deep", call({request: deep})],
    ["large", call({request: "x".repeat(17 * 1024 * 1024)})],
    ["wide", call(wide)],
  ];
  function next(i) {
    if (i === probes.length) return;
    var started = Date.now();
    probes[i][1]().then(function (answer) {
      var ms = Date.now() - started;
      return settle(api.invoke("launcher_version")).then(function (after) {
        report({kind: "probe", name: probes[i][0], answer: answer, ms: ms, after: after});
        next(i + 1);
      });
    });
  }
  next(0);
})();
</script></body></html>
)html";

TEST(Bridge, HostileMessagesAreRefusedAndTheLauncherKeepsAnswering) {
  FakeService service(configured_site_port());
  ASSERT_TRUE(start_site(service, kHostilePage));
  LauncherUser user;
  LauncherProcess launcher(user);

  const util::Json alive = util::Json::parse(R"({"ok":"0.3.21"})");
  const util::Json refused = util::Json::parse(R"({"err":"invalid IPC message"})");
  struct Case {
    const char* name;
    util::Json answer;
  };
  const Case cases[] = {{"raw_post", util::Json::parse(R"({"err":"none"})")},
                        {"deep", refused},
                        {"large", refused},
                        {"wide", alive}};
  std::string timings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto is_probe = [&](const std::string& text) {
      auto j = util::Json::parse(text, nullptr, false);
      return j.is_object() && j.value("kind", "") == "probe" && j.value("name", "") == c.name;
    };
    auto text = service.wait_report(is_probe, 60s);
    ASSERT_TRUE(text) << "no answer to the probe\n" << log_dump(user) << launcher.output();
    const auto probe = util::Json::parse(*text);
    EXPECT_EQ(probe["answer"], c.answer);
    EXPECT_EQ(probe["after"], alive);
    timings += std::string(c.name) + " " + probe["ms"].dump() + " ms; ";
  }
  // A quadratic reader held a wide message on the main thread for 16 s of
  // processor time; the linear one uses a small part of this bound for the
  // launcher's whole start and all four messages. Processor time, not wall
  // time: a busy machine stretches the one, never the other.
  auto main_thread = thread_cpu_time(launcher.pid(), launcher.pid());
  ASSERT_TRUE(main_thread) << "the launcher's processor time cannot be read";
  EXPECT_LT(*main_thread, 8s) << "the main thread stalled (" << timings << ")";
  EXPECT_TRUE(launcher.running()) << log_dump(user);
}

// A site page that says whether it got the page API, and what a call answers.
constexpr const char* kApiProbePage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>probe</title></head><body><script>
(function () {
  "use strict";
  function report(obj) {
    fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify(obj)}).catch(function () {});
  }
  var api = window.__MAVREN__;
  report({kind: "probe-loaded", api: !!api});
  if (api && typeof api.invoke === "function") {
    Promise.resolve().then(function () { return api.invoke("launcher_version"); }).then(
      function (v) { report({kind: "version", value: v}); },
      function (e) { report({kind: "version", error: String(e)}); });
  }
})();
</script></body></html>
)html";

// The web-process module is looked for beside the running program, not in
// the working folder: a copy of the launcher with the module folder beside it
// gives its pages the page API; a copy without it says so in the log, and its
// pages get no page API at all. Both start in the build's folder, which has a
// module folder of its own.
TEST(Bridge, PageApiComesOnlyFromTheModuleBesideTheRunningProgram) {
  FakeService service(configured_site_port());
  ASSERT_TRUE(start_site(service));
  service.serve("/market", kApiProbePage, "text/html; charset=utf-8");
  const auto built = launcher_real_path();
  const auto built_modules = built.parent_path() / "webkit-extensions";
  ASSERT_TRUE(std::filesystem::is_directory(built_modules)) << built_modules;

  struct Case {
    const char* name;
    bool module;
  };
  for (const Case& c : {Case{"module beside the copy", true}, Case{"no module beside the copy", false}}) {
    SCOPED_TRACE(c.name);
    service.clear_reports();
    TempDir folder;
    const auto dir = std::filesystem::canonical(folder.path());
    const auto exe = dir / built.filename();
    std::filesystem::copy_file(built, exe);
    if (c.module)
      std::filesystem::copy(built_modules, dir / "webkit-extensions",
                            std::filesystem::copy_options::recursive);
    const std::string missing = "page bridge: the web-process module " +
                                (dir / "webkit-extensions").string() +
                                "/libmavren-page-extension.so is missing; no page can call the launcher";
    {
      LauncherUser user;
      // A start through a link: the window goes to the site page without the
      // start page's call to the launcher.
      LauncherProcess launcher(user, {"mavren://open?path=/market"}, exe, built.parent_path());
      auto loaded = wait_kind(service, "probe-loaded", 60s);
      ASSERT_TRUE(loaded) << "/market never loaded\n" << log_dump(user) << launcher.output();
      EXPECT_EQ((*loaded)["api"], c.module) << log_dump(user);
      if (c.module) {
        auto version = wait_kind(service, "version", 20s);
        ASSERT_TRUE(version) << "no answer to the page's call\n" << log_dump(user);
        EXPECT_EQ((*version)["value"], std::string(mavren::LAUNCHER_VERSION));
        EXPECT_EQ(count_log_messages(user, missing), 0u) << log_dump(user);
      } else {
        EXPECT_EQ(count_log_messages(user, missing), 1u) << log_dump(user);
      }
      EXPECT_TRUE(launcher.running()) << log_dump(user);
      launcher.stop();
    }
  }
}

}  // namespace
