// The whole launcher, built as the program builds it, on the headless
// backend, with a fresh HOME and XDG folders in a temporary folder and a
// recording `xdg-open`/`dbus-send` first on PATH. The event loop runs on a
// thread of its own; the destructor ends it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless.h"
#include "lib/service_config.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace testsupport {

struct LauncherOptions {
  std::vector<std::string> args = {"/opt/mavren/mavren-launcher"};
  std::string site_url = "https://mavren.example";
  std::string api_url = "https://api.mavren.example";
  // Files written before start, relative to the roaming app folder
  // ($XDG_CONFIG_HOME/com.mavrencsgo.launcher).
  std::vector<std::pair<std::string, std::string>> roaming_files;
  bool wait_for_main = true;
};

class HeadlessLauncher {
 public:
  explicit HeadlessLauncher(LauncherOptions options = {});
  ~HeadlessLauncher();

  framework::headless::HeadlessBackend& be() { return *backend_; }
  framework::AppHandle app() const { return app_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path roaming_dir() const;  // .../.config/com.mavrencsgo.launcher
  std::filesystem::path log_dir() const;
  std::filesystem::path registry_dir() const;
  // Lines the fake opener programs were started with (one argv per line, NUL-separated args).
  std::vector<std::vector<std::string>> opened() const;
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

// Writes an executable shell script that records its argv to `log` and exits 0.
void write_recording_program(const std::filesystem::path& path, const std::filesystem::path& log);

}  // namespace testsupport
