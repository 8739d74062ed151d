/*
 * Brings up an application with a single window "main" on the headless backend and runs its event
 * loop on the caller's thread object. add_main_window prepares the context and must come before
 * run_main_window_app, which builds from it; listen_on_main then subscribes the window to an
 * event.
 */
#include "support/headless_app.h"

#include <chrono>
#include <stdexcept>

namespace testsupport {

void add_main_window(framework::Context& ctx) {
  ctx.identifier = "com.mavrencsgo.launcher";
  ctx.assets["/index.html"] = "<html></html>";
  // Lets window "main" call the listen command that listen_on_main relies on.
  ctx.authority.allowed["plugin:event|listen"].push_back(
      framework::CommandGrant{true, std::nullopt, {"main"}, {}});
}

std::unique_ptr<framework::App> run_main_window_app(
    framework::Builder& b, const framework::Context& ctx,
    const std::shared_ptr<framework::headless::HeadlessBackend>& backend, std::thread& loop,
    const std::string& what) {
  framework::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  b.backend(backend)
      .args({"/opt/mavren/mavren-launcher"})
      .setup([main](framework::AppHandle& h) -> util::Result<void> {
        auto w = h.create_window(main);
        if (!w) return std::unexpected(w.error());
        return {};
      });
  auto built = b.build(ctx);
  if (!built) throw std::runtime_error("the " + what + " could not be built: " + built.error().message);
  auto app = std::make_unique<framework::App>(std::move(*built));
  // The thread holds a bare pointer. Returning the unique_ptr leaves the App at the same address,
  // but the caller must join the loop before destroying it.
  loop = std::thread([raw = app.get()] { raw->run(nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The window is created in setup, so its URL turning non-empty shows it exists. After 10 s the
  // app is returned either way.
  while (backend->window("main").url.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return app;
}

void listen_on_main(framework::headless::HeadlessBackend& backend, const framework::AppHandle& app,
                    std::thread& loop, const std::string& event) {
  auto answer = backend.listen("main", event);
  if (answer.ok) return;
  // Stops the loop before throwing: a constructor that fails here never gets its destructor run,
  // and its still joinable thread would terminate the process.
  app.exit(0);
  if (loop.joinable()) loop.join();
  throw std::runtime_error("listen to " + event + " was refused: " + answer.value.dump());
}

}  // namespace testsupport
