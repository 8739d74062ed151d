// Which window, on which page, may call which command: the whole matrix of
// the resolved permission sets, and the invoke key checked before them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "startup/app_context.h"
#include "support/headless_launcher.h"

namespace {

// Names expected to be callable from window "main" on the local page and on the configured site,
// and from nowhere else. The matrix test pins the list at 30 entries, so a new command needs both
// an entry here and a new count there.
const char* const kProgramCommands[] = {"close_launcher",
                                        "download_font_pack",
                                        "font_status",
                                        "game_running",
                                        "import_font_pack",
                                        "install_launcher_update",
                                        "join_match",
                                        "launch_csgo",
                                        "launcher_settings",
                                        "launcher_status",
                                        "launcher_update_status",
                                        "launcher_version",
                                        "minimize_launcher",
                                        "notify_match_found",
                                        "open_external",
                                        "open_launcher",
                                        "open_launcher_logs",
                                        "open_steam",
                                        "remove_custom_font",
                                        "save_launcher_settings",
                                        "select_font_pack",
                                        "send_launcher_logs",
                                        "set_game_directory",
                                        "set_presence",
                                        "shell_ready",
                                        "start_launcher_drag",
                                        "start_launcher_login",
                                        "sync_workshop",
                                        "toggle_launcher_fullscreen",
                                        "workshop_status"};

// The one group that window "updating" may also call, and only from the local page. Listening and
// emitting pass through the permission check like any other command.
const char* const kEventCommands[] = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                      "plugin:event|emit_to"};

const char* const kNotificationCommands[] = {"plugin:notification|batch",
                                             "plugin:notification|cancel",
                                             "plugin:notification|check_permissions",
                                             "plugin:notification|create_channel",
                                             "plugin:notification|delete_channel",
                                             "plugin:notification|get_active",
                                             "plugin:notification|get_pending",
                                             "plugin:notification|is_permission_granted",
                                             "plugin:notification|list_channels",
                                             "plugin:notification|notify",
                                             "plugin:notification|permission_state",
                                             "plugin:notification|register_action_types",
                                             "plugin:notification|register_listener",
                                             "plugin:notification|remove_active",
                                             "plugin:notification|request_permission",
                                             "plugin:notification|show"};

// Expected to be refused for each window and page in the matrix. The first four are declared but
// have no route; "launch_csg0" ends in a zero, so it differs from the granted "launch_csgo" by one
// character and shows that a near match is not enough.
const char* const kNeverGranted[] = {"apply_fps_settings",        "game_config",
                                     "save_game_config",          "validate_game_config",
                                     "plugin:deep-link|register", "plugin:deep-link|get_current",
                                     "plugin:updater|check",      "plugin:updater|download_and_install",
                                     "plugin:window|close",       "plugin:path|resolve_directory",
                                     "plugin:app|version",        "plugin:webview|print",
                                     "plugin:tray|new",           "launch_csg0"};

// Selects the rule a command is judged by in the matrix: Program and Notification behave alike
// there, Event adds window "updating", and Never overrides window and page.
enum class Kind { Program, Event, Notification, Never };

struct Page {
  const char* name;
  // Holds a local flag and a URL. The flag decides whether a page counts as local, which the last
  // row of the table shows: it has the local URL but the flag is false, and it must be refused.
  framework::PageOrigin origin;
  bool site;  // the configured site over its own scheme and port
};

TEST(Permissions, MatrixOfWindowsPagesAndCommands) {
  mavren::ServiceConfig config;
  // The site and API addresses differ only by host prefix, so the "api host" row can show that
  // configuring an API address gives pages from it no rights.
  config.site_url = "https://mavren.example";
  config.api_url = "https://api.mavren.example";
  auto ctx = mavren::build_app_context(config);
  // Stops the test here if the context could not be built, because the next line reads through it.
  ASSERT_TRUE(ctx) << ctx.error().message;
  const auto& acl = ctx->authority;

  const Page pages[] = {
      {"local", {true, "mavren-app://localhost/index.html"}, false},
      {"site", {false, "https://mavren.example/app"}, true},
      {"site with query and fragment", {false, "https://mavren.example/market?x=1#top"}, true},
      {"site with default port", {false, "https://mavren.example:443/app"}, true},
      {"site over http", {false, "http://mavren.example/app"}, false},
      {"subdomain", {false, "https://www.mavren.example/app"}, false},
      {"other port", {false, "https://mavren.example:8443/app"}, false},
      {"api host", {false, "https://api.mavren.example/"}, false},
      {"other host", {false, "https://steamcommunity.com/openid/login"}, false},
      {"local scheme text but remote", {false, "mavren-app://localhost/index.html"}, false},
  };
  struct Group {
    Kind kind;
    std::vector<const char*> names;
  };
  std::vector<Group> groups = {
      {Kind::Program, {std::begin(kProgramCommands), std::end(kProgramCommands)}},
      {Kind::Event, {std::begin(kEventCommands), std::end(kEventCommands)}},
      {Kind::Notification, {std::begin(kNotificationCommands), std::end(kNotificationCommands)}},
      {Kind::Never, {std::begin(kNeverGranted), std::end(kNeverGranted)}},
  };
  // Guards the lists themselves: a name dropped by accident would otherwise just shrink the matrix
  // and still pass.
  ASSERT_EQ(groups[0].names.size(), 30u);
  ASSERT_EQ(groups[2].names.size(), 16u);
  // Runs 3 windows by 10 pages by 64 commands, 1920 checks. "other" stands for a window without
  // grants and must be refused everywhere.
  for (const char* window : {"main", "updating", "other"}) {
    for (const auto& page : pages) {
      for (const auto& g : groups) {
        for (const char* cmd : g.names) {
          // Works out the expectation independently of the permission sets. For "launch_csgo" in
          // "main", the local page and the site give true, and the site over http gives false. The
          // std::string wrapper makes this a text comparison; two plain char pointers would
          // compare addresses.
          bool main_may =
              std::string(window) == "main" && (page.origin.local || page.site) && g.kind != Kind::Never;
          bool updating_may = std::string(window) == "updating" && page.origin.local && g.kind == Kind::Event;
          bool expected = main_may || updating_may;
          // EXPECT rather than ASSERT lets the loop go on, so one run reports every wrong
          // combination, each with its command, window and page.
          EXPECT_EQ(acl.allows(cmd, window, window, page.origin), expected)
              << cmd << " from window " << window << " on " << page.name;
        }
      }
    }
  }
  // 30 program, 4 event and 16 notification commands make 50. The matrix only asks about listed
  // names, so this total is what catches an extra grant that no list mentions.
  EXPECT_EQ(acl.allowed.size(), 50u);
  // With no deny entries, the refusals seen in the matrix come from the absence of a grant.
  EXPECT_TRUE(acl.denied.empty());
  EXPECT_EQ(acl.manifests.size(), 14u);
  EXPECT_EQ(acl.manifests.at("__app-acl__").permissions.size(), 68u);
  // Agrees with the matrix: "main" on the local page, "main" on the site, and "updating" on the
  // local page. "launch_csgo" lacks the last of these, hence 2.
  EXPECT_EQ(acl.allowed.at("plugin:event|listen").size(), 3u);
  EXPECT_EQ(acl.allowed.at("launch_csgo").size(), 2u);
}

// Through the bridge: the invoke key is checked before the permission sets,
// and the refusal text reaches the page unchanged.
TEST(Permissions, BridgeChecksKeyThenGrants) {
  testsupport::HeadlessLauncher launcher;
  auto& be = launcher.be();
  // No key is passed here and the call succeeds, which makes it the baseline for the refusals
  // below: they change only the key or the origin.
  auto ok = be.invoke("main", "launcher_version", util::Json::object());
  EXPECT_TRUE(ok.ok);
  auto wrong_key =
      be.invoke("main", "launcher_version", util::Json::object(), std::nullopt, std::string(64, '0'));
  EXPECT_FALSE(wrong_key.ok);
  EXPECT_EQ(wrong_key.value, util::Json("invalid invoke key"));
  auto no_key = be.invoke("main", "launcher_version", util::Json::object(), std::nullopt, std::string());
  EXPECT_FALSE(no_key.ok);
  EXPECT_EQ(no_key.value, util::Json("invalid invoke key"));
  // The key is checked first: even an ungranted name answers the key refusal.
  auto both = be.invoke("main", "game_config", util::Json::object(), std::nullopt, std::string("x"));
  EXPECT_EQ(both.value, util::Json("invalid invoke key"));
  // The key is left at its default, so the call gets past the key check and is refused for its
  // origin. The different text, which names the command, tells the two refusals apart.
  auto remote = be.invoke("main", "launcher_version", util::Json::object(),
                          framework::PageOrigin{false, "https://evil.example/"});
  EXPECT_EQ(remote.value, util::Json("Command launcher_version not allowed by ACL"));
  // Listening is a command too: a foreign page in window "main" cannot.
  auto listen =
      be.listen("main", "launcher-heartbeat", framework::PageOrigin{false, "https://evil.example/"});
  EXPECT_EQ(listen.value, util::Json("Command plugin:event|listen not allowed by ACL"));
  // Same window and event with the default origin succeeds, so the foreign page alone caused the
  // refusal above.
  EXPECT_TRUE(be.listen("main", "launcher-heartbeat").ok);
}

// The key a page carries is its own document's: one taken from a page is
// worthless once the window has committed the next.
TEST(Permissions, InvokeKeyBelongsToOneCommittedDocument) {
  testsupport::HeadlessLauncher launcher;
  auto& be = launcher.be();
  const std::string first = be.document_key("main");
  // Must stop the test on failure: searching the script for an empty key would succeed at position
  // 0 and prove nothing.
  ASSERT_EQ(first.size(), 64u);
  EXPECT_TRUE(be.invoke("main", "launcher_version", util::Json::object()).ok);
  // Handed to the start page's document only: who may call something in window "main".
  const std::string script = be.window("main").page_script;
  EXPECT_NE(script.find(first), std::string::npos);
  // The quotes are part of the search, so the script has to hold the bare origin as a complete
  // string, not merely as the start of a longer address.
  EXPECT_NE(script.find("\"mavren-app://localhost\""), std::string::npos);
  EXPECT_NE(script.find("\"https://mavren.example\""), std::string::npos);
  // Searched without scheme or quotes, so any mention of the API host fails.
  EXPECT_EQ(script.find("api.mavren.example"), std::string::npos);

  ASSERT_TRUE(be.page_navigates("main", "https://mavren.example/app"));
  const std::string second = be.document_key("main");
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, first);
  // Window, command and origin argument match the successful calls; only the key is from the
  // previous document.
  auto stale = be.invoke("main", "launcher_version", util::Json::object(), std::nullopt, first);
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(stale.value, util::Json("invalid invoke key"));
  // Leaving the key out still works after the navigation, so the window itself remains usable and
  // only the old key has lapsed.
  EXPECT_TRUE(be.invoke("main", "launcher_version", util::Json::object()).ok);
}

// A page's emit reaches pages only: "deep-link://new-url" from the site is no
// deep link, while the deep-link facility's own event still is one.
TEST(Permissions, PageEmitsNeverReachTheLaunchersOwnListeners) {
  testsupport::HeadlessLauncher launcher;
  auto& be = launcher.be();
  ASSERT_TRUE(be.page_navigates("main", "https://mavren.example/app"));
  // Counted after the test's own navigation, so that one is not mistaken for a reaction to the
  // event.
  const size_t before = be.window("main").navigations.size();
  // Has to come before the emit, or the page would have no listener to receive the event.
  ASSERT_TRUE(be.listen("main", "deep-link://new-url").ok);
  const util::Json forged = {{"event", "deep-link://new-url"},
                             {"payload", util::Json::array({"mavren://open?path=/market"})}};
  // The emit itself is granted to the site and must succeed; otherwise the missing navigation
  // would only show that the call was refused.
  auto emitted = be.invoke("main", "plugin:event|emit", forged);
  EXPECT_TRUE(emitted.ok) << emitted.value.dump();
  // The page's own listener hears it; the launcher does not act on it.
  EXPECT_TRUE(be.wait_event("main", "deep-link://new-url"));
  // An absence cannot be waited for, so this allows 300 ms for a wrong navigation to show up
  // before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(be.window("main").navigations.size(), before) << "a page's event navigated the window";

  launcher.app().handle_deep_link_args({"/opt/mavren/mavren-launcher", "mavren://open?path=/market"});
  auto navigated = [&] {
    // Takes a fresh copy on each call, so the empty check and back() look at the same list.
    auto n = be.window("main").navigations;
    return !n.empty() && n.back() == "https://mavren.example/market";
  };
  // Polls every 20 ms for up to 10 seconds, ending as soon as the navigation appears.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!navigated() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Checked again because the loop also ends when time runs out.
  EXPECT_TRUE(navigated()) << "the deep-link facility's link did not navigate";
}

}  // namespace
