// The real launcher as the Linux desktop sees it: its mavren:// handler, found
// by GIO and by xdg-open, brings a link from outside into the running
// launcher; start with Windows switched from the page sets the Run value and
// the XDG autostart entry together, and removes both.
//
// xdg-open picks its way by the desktop it detects. The test names none it
// knows (XDG_CURRENT_DESKTOP=X-Generic), so xdg-open takes its generic path:
// `xdg-mime query default` reads mimeapps.list, and the entry found in
// $XDG_DATA_HOME/applications is run with the link. PATH holds only the
// system's folders there, so the test user's recording openers stay out.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "identity/identity.h"
#include "platform/paths.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = testsupport::isolate_network_namespace();

const std::string kStarted = started_message();
const std::string kDesktopFile = std::string(mavren::IDENTIFIER) + ".desktop";
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct ProgramResult {
  std::optional<int> code;  // none when it was still running at the deadline (then killed)
  std::string output;
};

// Runs a system program with the user's environment, `changes` on top,
// standard output and error captured.
ProgramResult run_program(const LauncherUser& user, const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& changes,
                          std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> env;
  for (const auto& e : user.environment()) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  for (const auto& [name, value] : changes) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  const auto out_file =
      user.home() / ("program-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ProgramResult result;
  if (pid < 0) return result;
  int status = 0;
  bool ended = wait_until(timeout, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  }
  result.output = read_whole_file(out_file);
  return result;
}

// The desktop as a session without a known desktop environment has it.
const std::map<std::string, std::optional<std::string>> kGenericDesktop = {
    {"PATH", "/usr/bin:/bin"},
    {"XDG_CURRENT_DESKTOP", "X-Generic"},
    {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
    {"DESKTOP_SESSION", std::nullopt},
    {"KDE_FULL_SESSION", std::nullopt},
    {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
    {"BROWSER", std::nullopt},
};

std::string key_line(const std::string& text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(std::string(key) + "=")) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

TEST(Desktop, MavrenLinksFromOutsideReachTheRunningLauncher) {
  ASSERT_TRUE(kOwnLoopback) << "no network namespace of the test's own (needs root)";
  FakeService service(configured_site_port());
  ASSERT_TRUE(wait_until(10s, [&] { return service.start(); }))
      << "port " << configured_site_port() << " stays busy";
  LauncherUser user;
  // Another handler of the user's stays as it is.
  std::filesystem::create_directories(user.config_home());
  {
    std::ofstream(user.config_home() / "mimeapps.list")
        << "[Added Associations]\ntext/plain=other.desktop;\n\n[Default Applications]\n"
           "x-scheme-handler/mavren=stale.desktop;\ntext/html=browser.desktop;\n";
  }
  LauncherProcess launcher(user, {"--minimized"});
  ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << launcher.output();

  const auto entry = user.data_home() / "applications" / kDesktopFile;
  ASSERT_TRUE(wait_until(5s, [&] { return std::filesystem::exists(entry); })) << entry;
  const std::string text = read_whole_file(entry);
  EXPECT_EQ(key_line(text, "Name"), "MAVREN");
  EXPECT_EQ(key_line(text, "MimeType"), "x-scheme-handler/mavren;");
  EXPECT_EQ(key_line(text, "Exec"), launcher_real_path().string() + " %u");
  EXPECT_EQ(key_line(text, "Icon"), (user.roaming_dir() / "notification-icon.png").string());
  const std::string list = read_whole_file(user.config_home() / "mimeapps.list");
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=other.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/mavren=" +
                kDesktopFile + ";\ntext/html=browser.desktop;\n");
  // The registry keys a Windows browser reads are there too (start-up writes
  // them in one batch after the desktop files).
  const std::string command = "\"" + launcher_real_path().string() + "\" \"%1\"";
  EXPECT_TRUE(wait_until(5s, [&] {
    return registry_string(user, "Software\\Classes\\mavren\\shell\\open\\command", "") == command;
  }));

  auto gio = run_program(user, {"/usr/bin/gio", "mime", "x-scheme-handler/mavren"}, kGenericDesktop, 10s);
  EXPECT_EQ(gio.code, std::optional<int>(0)) << gio.output;
  // The quotes around the type follow the locale.
  const auto line_at = gio.output.find("Default application for ");
  ASSERT_NE(line_at, std::string::npos) << gio.output;
  const std::string line = gio.output.substr(line_at, gio.output.find('\n', line_at) - line_at);
  EXPECT_TRUE(line.find("x-scheme-handler/mavren") != std::string::npos &&
              line.ends_with(": " + kDesktopFile))
      << gio.output;

  ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdg-open")) << "xdg-utils is not installed (scripts/setup)";
  // The link goes to a launcher that has handed over to the site: a market
  // link that lands while the start page still checks the site is replaced
  // by the hand-over to /app.
  const std::string app = service.site_url() + "/app";
  ASSERT_TRUE(service.wait_report(
      [&](const std::string& r) {
        return r.find("\"kind\":\"loaded\"") != std::string::npos && r.find(app) != std::string::npos;
      },
      30s))
      << "the launcher never handed over to the site\n"
      << log_dump(user);
  auto opened = run_program(user, {"/usr/bin/xdg-open", "mavren://open?path=/market"}, kGenericDesktop, 15s);
  EXPECT_EQ(opened.code, std::optional<int>(0)) << opened.output;
  const std::string market = service.site_url() + "/market";
  auto loaded = service.wait_report(
      [&](const std::string& r) {
        return r.find("\"kind\":\"loaded\"") != std::string::npos && r.find(market) != std::string::npos;
      },
      20s);
  EXPECT_TRUE(loaded) << "the link never navigated the window\n" << log_dump(user);
  EXPECT_TRUE(launcher.running()) << log_dump(user);
  EXPECT_EQ(user.launcher_processes(), std::vector<pid_t>{launcher.pid()});
}

TEST(Desktop, ExecutableMoveRefreshesTheHandlerAndSameContentIsNotRewritten) {
  LauncherUser user;
  const auto entry = user.data_home() / "applications" / kDesktopFile;
  {
    LauncherProcess first(user, {"--minimized"});
    ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s)) << log_dump(user) << first.output();
    ASSERT_TRUE(wait_until(5s, [&] { return std::filesystem::exists(entry); }));
    first.stop();
  }
  // An entry left by a copy elsewhere is brought back to this executable;
  // an unchanged one keeps its file.
  std::ofstream(entry)
      << "[Desktop Entry]\nType=Application\nName=MAVREN\nExec=/old/place/mavren-launcher %u\n";
  {
    LauncherProcess second(user, {"--minimized"});
    ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s, 2)) << log_dump(user) << second.output();
    ASSERT_TRUE(wait_until(5s, [&] {
      return key_line(read_whole_file(entry), "Exec") == launcher_real_path().string() + " %u";
    })) << read_whole_file(entry);
    second.stop();
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(entry, ec);
  std::this_thread::sleep_for(1100ms);
  {
    LauncherProcess third(user, {"--minimized"});
    ASSERT_TRUE(wait_for_log_message(user, kStarted, 20s, 3)) << log_dump(user) << third.output();
    std::this_thread::sleep_for(500ms);
    third.stop();
  }
  EXPECT_EQ(std::filesystem::last_write_time(entry, ec), written) << "an unchanged entry was rewritten";
}

// A site page that switches start with Windows on, reports, waits for the
// test's go (GET /next answers 200), switches it off and reports again.
constexpr const char* kSwitchPage = R"html(<!DOCTYPE html>
<html><head><meta charset="UTF-8"></head><body><script>
(function () {
  function report(obj) {
    fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                        body: JSON.stringify(obj)}).catch(function () {});
  }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  var api = window.__MAVREN__;
  function step(kind, on) {
    return api.invoke("save_launcher_settings", {request: {settings: {}, startWithWindows: on}})
      .then(function (saved) {
        return api.invoke("launcher_settings").then(function (read) {
          report({kind: kind, saved: saved.startWithWindows, read: read.startWithWindows});
        });
      }, function (err) { report({kind: kind, error: text(err)}); });
  }
  function wait_go() {
    return fetch("/next").then(function (r) { return r.text(); }).then(function (t) {
      if (t === "go") return;
      return new Promise(function (done) { setTimeout(done, 200); }).then(wait_go);
    });
  }
  step("on", true).then(wait_go).then(function () { return step("off", false); });
})();
</script></body></html>
)html";

TEST(Desktop, StartWithWindowsSetsAndRemovesTheRunValueAndTheAutostartEntry) {
  ASSERT_TRUE(kOwnLoopback) << "no network namespace of the test's own (needs root)";
  FakeService service(configured_site_port());
  service.serve("/app", kSwitchPage, "text/html");
  service.serve("/next", "not yet", "text/plain");
  ASSERT_TRUE(wait_until(10s, [&] { return service.start(); }))
      << "port " << configured_site_port() << " stays busy";
  LauncherUser user;  // a fresh registry: no hive file at all
  LauncherProcess launcher(user);
  const auto autostart = user.config_home() / "autostart" / kDesktopFile;

  auto report = [&](const std::string& kind) -> std::optional<util::Json> {
    auto text = service.wait_report(
        [&](const std::string& r) { return r.find("\"kind\":\"" + kind + "\"") != std::string::npos; }, 40s);
    if (!text) return std::nullopt;
    return util::Json::parse(*text);
  };
  auto on = report("on");
  ASSERT_TRUE(on) << "the page never switched it on\n" << log_dump(user) << launcher.output();
  EXPECT_EQ(*on, (util::Json{{"kind", "on"}, {"saved", true}, {"read", true}}));
  EXPECT_EQ(registry_string(user, kRunKey, "MAVREN"),
            "\"" + launcher_real_path().string() + "\" --minimized");
  ASSERT_TRUE(std::filesystem::is_regular_file(autostart)) << autostart;
  const std::string entry = read_whole_file(autostart);
  EXPECT_EQ(key_line(entry, "Exec"), launcher_real_path().string() + " --minimized");
  EXPECT_EQ(key_line(entry, "Name"), "MAVREN");
  EXPECT_EQ(key_line(entry, "Type"), "Application");

  service.serve("/next", "go", "text/plain");
  auto off = report("off");
  ASSERT_TRUE(off) << "the page never switched it off\n" << log_dump(user);
  EXPECT_EQ(*off, (util::Json{{"kind", "off"}, {"saved", false}, {"read", false}}));
  EXPECT_EQ(registry_string(user, kRunKey, "MAVREN"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(autostart));
  EXPECT_TRUE(launcher.running()) << log_dump(user);
}

}  // namespace
