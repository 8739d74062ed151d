/*
 * Runs the whole launcher inside the test process, on a headless backend and under a temporary
 * user. The constructor lays out the user's folders and environment first, then turns the options
 * into a service configuration, builds the app and starts its event loop on a second thread. That
 * loop thread and the test share the app object and the exit code, and stop(), which the
 * destructor also calls, ends the loop and joins the thread before the code is read.
 */
#include "support/headless_launcher.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "logs/logs.h"
#include "platform/atomic_file.h"
#include "shell/shell.h"
#include "startup/run.h"
#include "support/fake_service.h"

namespace testsupport {

HeadlessLauncher::HeadlessLauncher(LauncherOptions options) {
  make_user_folders(home());
  // The overrides live in env_, declared after home_ and before the backend and the app. Members
  // are destroyed in reverse order, so the app goes first, then the environment is put back, and
  // the temporary folder is removed last.
  for (const auto& [name, value] : user_environment(home()))
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  for (const auto& [rel, bytes] : options.roaming_files) write_roaming_file(home(), rel, bytes);
  for (const auto& rel : options.roaming_folders) std::filesystem::create_directories(roaming_dir() / rel);
  logs::reset_for_tests(log_dir());
  std::filesystem::create_directories(log_dir());

  // The headless backend has no page that draws: as far as the draw watchdog
  // is concerned the start page is up, so it never restarts the launcher
  // (the marker path exists now that the roaming folder stands in for APPDATA).
  mavren::SHELL_READY.store(true);
  backend_ = framework::headless::make_headless_backend();
  for (const auto& cookie : options.cookies) backend_->set_cookie(cookie);
  mavren::ServiceConfig config;
  config.site_url = options.site_url;
  config.api_url = options.api_url;
  config.discord_app_id = "100000000000000000";
  config.font_catalog = options.font_catalog;
  config.ca_file = options.ca_file;
  config.connect_to = options.connect_to;
  config.font_publisher_hosts = options.font_publisher_hosts;
  // Entries given by a test replace both defaults; they are not added to them.
  if (config.connect_to.empty())
    config.connect_to = {"mavren.example:443:127.0.0.1:1", "api.mavren.example:443:127.0.0.1:1"};
  config.updater_pubkey = options.updater_pubkey;
  config.installer_runner = options.installer_runner;
  // Runs after every other setting, so it can override any of them, and before build_app, which is
  // handed the finished configuration.
  if (options.adjust_config) options.adjust_config(config);
  auto built = mavren::build_app(mavren::BuildOptions{backend_, config, options.args});
  if (!built) throw std::runtime_error("build_app failed: " + built.error().message);
  built_ = std::make_unique<framework::App>(std::move(*built));
  app_ = built_->handle();
  // With a marker the loop is run here with its own handler, so that the file is written before
  // mavren::on_run_event sees Exit. The path is copied into the lambda because `options` is gone
  // once the constructor returns, while the thread runs on.
  if (options.exit_marker) {
    loop_ = std::thread([this, marker = *options.exit_marker] {
      exit_code_ = built_->run([marker](const framework::AppHandle& app, const framework::RunEvent& event) {
        if (event.kind == framework::RunEventKind::Exit)
          (void)platform::write_file_atomic(marker, "exit handler\n");
        mavren::on_run_event(app, event);
      });
    });
  } else {
    loop_ = std::thread([this] { exit_code_ = mavren::run_app(*built_); });
  }
  if (options.wait_for_main) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (backend_->running() && backend_->tray().exists) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the first page load.
    backend_->run_on_main_sync([] {});
  }
}

HeadlessLauncher::~HeadlessLauncher() {
  stop();
}

// A loop that has already ended by itself still leaves a joinable thread, so it is joined here
// too. Later calls skip the block and return the same code. exit_code_ is written on the loop
// thread, and the join is what makes reading it here free of a race.
int HeadlessLauncher::stop() {
  if (loop_.joinable()) {
    app_.exit(0);
    loop_.join();
    ended_ = true;
  }
  return exit_code_;
}

framework::Window HeadlessLauncher::main_window() const {
  auto w = app_.get_window("main");
  return w ? *w : framework::Window();
}

std::string HeadlessLauncher::log_text() const {
  return read_whole_file(log_dir() / "launcher.log");
}

std::vector<std::string> HeadlessLauncher::log_lines() const {
  // "YYYY-MM-DD HH:MM:SSZ " is 21 characters.
  std::vector<std::string> lines;
  std::istringstream in(log_text());
  // A line of 30 characters keeps its last 9; one of 21 or fewer is kept whole.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 21 ? line.substr(21) : line);
  return lines;
}

LauncherOptions options_for(const FakeService& service) {
  LauncherOptions options;
  options.site_url = service.site_url();
  options.api_url = service.api_url();
  return options;
}

mavren::ServiceConfig config_for(const FakeService& service) {
  mavren::ServiceConfig config;
  config.site_url = service.site_url();
  config.api_url = service.api_url();
  return config;
}

}  // namespace testsupport
