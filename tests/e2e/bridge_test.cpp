// The real launcher against the loopback site: the start page's check hands
// the window over to /app, and that remote page reaches the launcher through
// the WebKitGTK bridge (a command answer and a heartbeat event).
#include <gtest/gtest.h>

#include <chrono>

#include "identity/identity.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "util/json.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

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

TEST(Bridge, StartPageHandsOverToTheSiteWhosePageReachesTheLauncher) {
  FakeService service(configured_site_port());
  ASSERT_TRUE(wait_until(10s, [&] { return service.start(); }))
      << "port " << configured_site_port() << " stays busy";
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

}  // namespace
