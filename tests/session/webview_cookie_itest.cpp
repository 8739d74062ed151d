// The session cookie read from a real WebKit web view under Xvfb: a page of
// the loopback site sets it, a plain thread reads it through the framework
// while the main loop answers, and the same read on the main thread fails at
// once instead of waiting for the loop it holds up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "framework/app.h"
#include "framework/gtk/entry.h"
#include "session/session.h"
#include "support/fake_service.h"
#include "support/launcher_process.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/temp_user.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;

namespace {

TEST(GtkSessionCookie, ReadOffTheMainThreadFromTheRealCookieStore) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display; run under xvfb-run -a";
  testsupport::TempDir home;
  testsupport::make_user_folders(home.path());
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [name, value] : testsupport::user_environment(home.path()))
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  // The web processes go before the home folder does (they write into it as they end).
  struct EndWebProcesses {
    ~EndWebProcesses() { testsupport::end_web_processes(); }
  } end_web_processes;

  testsupport::FakeService service(testsupport::free_loopback_port(), testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  service.answer("GET", "/cookie",
                 {.body = "<!DOCTYPE html><p>cookies</p>",
                  .content_type = "text/html; charset=utf-8",
                  .headers = {{"Set-Cookie", "jwt_session_old=not-this; Path=/"},
                              {"Set-Cookie", "jwt_session=from-the-store; Path=/; HttpOnly"}}});
  mavren::ServiceConfig config;
  config.site_url = service.site_url();
  config.api_url = service.api_url();  // the same host: the cookie applies there too

  framework::Context context;
  context.identifier = "com.mavrencsgo.launcher.cookietest";
  context.product_name = "cookie test";
  framework::WindowConfig main;
  main.label = "main";
  main.url = service.site_url() + "/cookie";
  main.visible = false;
  context.windows = {main};
  framework::Builder builder;
  builder.backend(framework::make_gtk_backend());
  builder.setup([](framework::AppHandle& app) -> util::Result<void> {
    auto window = app.create_window(*app.context().window("main"));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(context);
  ASSERT_TRUE(app) << app.error().message;
  auto handle = app->handle();

  std::optional<util::Result<std::string>> read, missing, on_main;
  std::thread reader([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<framework::Window> window;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!window) window = handle.get_window("main");
      if (window) {
        read = session::read_webview_cookie(*window, config, "jwt_session");
        if (*read) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (window) missing = session::read_webview_cookie(*window, config, "jwt_websocket_session");
    handle.run_on_main([&, window] {
      if (window) on_main = session::read_webview_cookie(*window, config, "jwt_session");
      handle.exit(0);
    });
  });
  app->run([](const framework::AppHandle&, const framework::RunEvent&) {});
  reader.join();

  ASSERT_TRUE(read && *read) << (read ? read->error().message : "the window was never there");
  EXPECT_EQ(**read, "from-the-store");
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().message, session::SIGN_IN_AGAIN);
  ASSERT_TRUE(on_main && !*on_main);
  EXPECT_EQ(on_main->error().message, session::COOKIE_UNREADABLE);
}

}  // namespace
