// The real launcher keeps the game folder the player chose: the site's page
// saves it through set_game_directory (with the command's sentences for bad
// input), and after a restart launcher_status still shows it.
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/netns.h"
#include "support/steam_folder.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;
using util::Json;

namespace {

// Before any thread exists: the fixed site port is then this process's own.
const bool kOwnLoopback = isolate_network_namespace();

// A page that makes the given set_game_directory calls in order, then asks
// for the status, reporting every answer.
std::string page(const std::vector<std::string>& directories) {
  // The list is pasted in as a JSON array, which is also a valid JavaScript literal, so quotes and
  // backslashes in a path arrive escaped. An empty list becomes [] and the loop makes no call.
  // Every report is awaited before the next step, so the status is posted after all the set
  // answers.
  return R"html(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body><script>
(async function () {
  function report(obj) {
    return fetch("/__report", {method: "POST", headers: {"Content-Type": "application/json"},
                               body: JSON.stringify(obj)}).catch(function () {});
  }
  const api = window.__MAVREN__;
  for (const directory of )html" +
         Json(directories).dump() + R"html() {
    try {
      await report({kind: "set", directory: directory, value: await api.invoke("set_game_directory", {directory})});
    } catch (err) {
      await report({kind: "set", directory: directory, error: String(err && err.message || err)});
    }
  }
  try {
    await report({kind: "status", value: await api.invoke("launcher_status", {})});
  } catch (err) {
    await report({kind: "status", error: String(err && err.message || err)});
  }
})();
</script></body></html>)html";
}

// Keeps the order in which the service lists the reports. Parsing runs with exceptions off: text
// that is not JSON gives a discarded value, which fails is_object() and is skipped before value()
// could throw on it.
std::vector<Json> reports_of(FakeService& service, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& text : service.reports()) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
  }
  return out;
}

std::optional<Json> wait_status(FakeService& service) {
  auto is_status = [](const std::string& text) {
    auto j = Json::parse(text, nullptr, false);
    return j.is_object() && j.value("kind", "") == "status";
  };
  auto text = service.wait_report(is_status, 60s);
  if (!text) return std::nullopt;
  // The predicate has already parsed this text, so the throwing form of parse is fine here.
  return Json::parse(*text);
}

// Both launches share one LauncherUser, so the second finds the home folder the first left behind.
TEST(GameDirectory, SavedFolderSurvivesARestartAndShowsInTheStatus) {
  ASSERT_TRUE(kOwnLoopback) << "no network namespace of our own";
  FakeService service(configured_site_port());
  ASSERT_TRUE(wait_until(10s, [&] { return service.start(); }))
      << "port " << configured_site_port() << " busy";
  LauncherUser user;
  const auto game = user.home() / "Games" / "csgo legacy";
  write_file(game / "csgo.exe", "MZ");
  std::filesystem::create_directories(game / "csgo");
  // This folder gets csgo.exe but no csgo subfolder, which produces the third answer below.
  std::filesystem::create_directories(user.home() / "Games" / "half");
  write_file(user.home() / "Games" / "half" / "csgo.exe", "MZ");

  // One input for each expected answer, in order: a relative path, the csgo subfolder, the half
  // installation, then a quoted path to the executable in upper case. The last is accepted and
  // stored as the plain folder, without quotes or file name.
  service.serve("/app",
                page({"Games/csgo legacy", (game / "csgo").string(),
                      (user.home() / "Games" / "half").string(), "\"" + (game / "CSGO.EXE").string() + "\""}),
                "text/html; charset=utf-8");
  {
    LauncherProcess launcher(user);
    auto status = wait_status(service);
    ASSERT_TRUE(status) << "no status report\n" << log_dump(user) << launcher.output();
    auto sets = reports_of(service, "set");
    // The indexes below rely on this count, and it is complete once the status has arrived.
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0]["error"], "Enter the full path to your CS:GO folder.");
    EXPECT_EQ(
        sets[1]["error"],
        "csgo.exe was not found in that folder. Select the main CS:GO folder, not its csgo subfolder or the "
        "CS2 folder.");
    EXPECT_EQ(
        sets[2]["error"],
        "csgo.exe is present, but the csgo game-data folder is missing. Finish or repair the installation in "
        "Steam.");
    EXPECT_EQ(sets[3]["value"], nullptr) << sets[3].dump();
    EXPECT_EQ((*status)["value"]["gamePath"], game.string()) << status->dump();
    launcher.stop();
  }
  EXPECT_EQ(read_whole_file(user.roaming_dir() / "game-directory.json"), Json(game.string()).dump());

  // Without this, the first run's status could be taken for the restarted launcher's.
  service.clear_reports();
  // This page sets no folder, so the path in the status has to come from what the first run saved.
  service.serve("/app", page({}), "text/html; charset=utf-8");
  LauncherProcess again(user);
  auto status = wait_status(service);
  ASSERT_TRUE(status) << "no status report after the restart\n" << log_dump(user) << again.output();
  const auto& v = (*status)["value"];
  EXPECT_EQ(v["gamePath"], game.string()) << v.dump();
  EXPECT_EQ(v["gameInstalled"], true);
  // The test creates no Steam installation in this home; canLaunch is expected to be false
  // although the game folder itself is complete.
  EXPECT_EQ(v["steamInstalled"], false);
  EXPECT_EQ(v["installIssue"], nullptr);
  EXPECT_EQ(v["canLaunch"], false);
  EXPECT_TRUE(again.running()) << log_dump(user);
}

}  // namespace
