// The whole launcher, built as the program builds it, on the headless
// backend, in the process's own environment pointed at a fresh user
// (temp_user.h: HOME and XDG folders in a temporary folder, recording
// `xdg-open`/`dbus-send`/`gio` first on PATH). The event loop runs on a
// thread of its own; the destructor ends it and restores the environment.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless.h"
#include "service_config/service_config.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/temp_user.h"

namespace testsupport {

class FakeService;

struct LauncherOptions {
  std::vector<std::string> args = {"/opt/mavren/mavren-launcher"};
  std::string site_url = "https://mavren.example";
  std::string api_url = "https://api.mavren.example";
  // Files written before start, relative to the roaming app folder
  // ($XDG_CONFIG_HOME/com.mavrencsgo.launcher).
  std::vector<std::pair<std::string, std::string>> roaming_files;
  // Folders made before start, relative to the roaming app folder.
  std::vector<std::string> roaming_folders;
  // In the cookie jar before start.
  std::vector<framework::Cookie> cookies;
  bool wait_for_main = true;
  std::string font_catalog;  // the font catalog's text; empty: the embedded one
  // The self-updater's transport and install (empty: the program's defaults;
  // without connect-to entries the reserved .example hosts are sent to a
  // closed loopback port, so no test reaches a resolver).
  std::string ca_file;
  std::vector<std::string> connect_to;
  std::vector<std::string> font_publisher_hosts;
  std::string updater_pubkey;
  std::string installer_runner;
  // Last changes to the service configuration the launcher is built with.
  std::function<void(mavren::ServiceConfig&)> adjust_config;
  // When set, the exit handler first writes this file.
  std::optional<std::filesystem::path> exit_marker;
};

class HeadlessLauncher {
 public:
  explicit HeadlessLauncher(LauncherOptions options = {});
  ~HeadlessLauncher();

  framework::headless::HeadlessBackend& be() { return *backend_; }
  framework::AppHandle app() const { return app_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path roaming_dir() const { return roaming_dir_of(home()); }
  std::filesystem::path log_dir() const { return log_dir_of(home()); }
  std::filesystem::path registry_dir() const { return registry_dir_of(home()); }
  // Argument vectors the fake opener programs were started with.
  std::vector<std::vector<std::string>> opened() const { return recorded_openings(home()); }
  // Window "main" (a window the backend no longer has when it is gone).
  framework::Window main_window() const;
  // The launcher log's whole text, and its lines without their time stamps
  // ("INFO message").
  std::string log_text() const;
  std::vector<std::string> log_lines() const;
  // Ends the event loop and waits for it; answers the exit code.
  int stop();
  bool ended() const { return ended_; }

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<framework::headless::HeadlessBackend> backend_;
  framework::AppHandle app_;
  std::unique_ptr<framework::App> built_;
  std::thread loop_;
  int exit_code_ = 0;
  bool ended_ = false;
};

// A launcher whose site and service API are `service`'s, and the
// configuration the tests call the modules with: the same addresses.
LauncherOptions options_for(const FakeService& service);
mavren::ServiceConfig config_for(const FakeService& service);

}  // namespace testsupport
