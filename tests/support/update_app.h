// A small application on the headless backend for the self-update tests: the
// context's updater section pointed at a ReleaseServer (or anywhere), the
// settings state, window "main" listening to "launcher-update", a fresh user
// in a temporary HOME and the log there. Its auto-update thread is the test's
// to start. The event loop runs on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/json.h"

namespace testsupport {

struct UpdateAppOptions {
  std::vector<std::string> endpoints = {"https://mavren.example/downloads/latest.json"};
  std::string pubkey;
  std::string ca_file;
  std::vector<std::string> connect_to;
  std::string version = "0.3.21";
  // No installer runner, ever: an install that went through would end the
  // test's own process (update-child is the place for that).
};

// A release manifest whose platform entry (under `platform_key`) names the package.
std::string release_manifest(const std::string& version, const std::string& url,
                             const std::string& signature_base64,
                             const std::string& platform_key = "windows-x86_64-nsis");
// An executable-looking package of `size` bytes ("MZ", then pattern bytes).
std::string installer_package(size_t size);

class UpdateApp {
 public:
  explicit UpdateApp(UpdateAppOptions options);
  ~UpdateApp();

  framework::AppHandle app() const { return app_; }
  framework::headless::HeadlessBackend& be() { return *backend_; }
  const std::filesystem::path& home() const { return home_.path(); }
  // The "launcher-update" payloads window "main" received, oldest first.
  std::vector<util::Json> update_events();
  // Waits until at least `n` have arrived.
  bool wait_update_events(size_t n, std::chrono::milliseconds timeout);
  // The log's lines so far.
  std::vector<std::string> log_lines() const;
  // Saves the setting through the settings module.
  void set_auto_update(bool on);

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<framework::headless::HeadlessBackend> backend_;
  std::unique_ptr<framework::App> built_;
  framework::AppHandle app_;
  std::thread loop_;
};

}  // namespace testsupport
