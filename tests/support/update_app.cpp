/*
 * Runs a small headless application around the updater and lets a test read back its events and
 * log lines. The constructor first points the environment and the log at the temporary home, then
 * fills the context, starts the event loop and subscribes to the update events. The destructor
 * ends the loop before it resets the log.
 */
#include "support/update_app.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "logs/logs.h"
#include "settings/settings.h"
#include "support/body_server.h"
#include "support/headless_app.h"
#include "support/temp_user.h"

namespace testsupport {

std::string release_manifest(const std::string& version, const std::string& url,
                             const std::string& signature_base64, const std::string& platform_key) {
  util::Json m = util::Json::object();
  m["version"] = version;
  m["notes"] = "Fixes.";
  m["pub_date"] = "2026-01-02T03:04:05Z";
  m["platforms"] = util::Json::object();
  m["platforms"][platform_key] = {{"signature", signature_base64}, {"url", url}};
  return util::to_compact_json(m);
}

std::string installer_package(size_t size) {
  std::string p(size, '\0');
  pattern_bytes(0, p.data(), size);
  // Smaller packages keep their pattern bytes, since the replacement would make them longer than
  // `size`.
  if (size >= 2) p.replace(0, 2, "MZ");
  return p;
}

UpdateApp::UpdateApp(UpdateAppOptions options) {
  make_user_folders(home());
  for (const auto& [name, value] : user_environment(home()))
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  std::filesystem::create_directories(log_dir_of(home()));
  logs::reset_for_tests(log_dir_of(home()));

  framework::Context ctx;
  add_main_window(ctx);
  ctx.package.version = options.version;
  ctx.updater.endpoints = options.endpoints;
  ctx.updater.pubkey = options.pubkey;
  ctx.updater.install_mode = "passive";
  ctx.updater.ca_file = options.ca_file;
  ctx.updater.connect_to = options.connect_to;

  backend_ = framework::headless::make_headless_backend();
  framework::Builder b;
  b.manage(std::make_shared<settings::SettingsState>());
  built_ = run_main_window_app(b, ctx, backend_, loop_, "update test app");
  app_ = built_->handle();
  listen_on_main(*backend_, app_, loop_, "launcher-update");
}

UpdateApp::~UpdateApp() {
  app_.exit(0);
  // The join waits for the loop to end, so exit() has to come first; a thread still joinable when
  // its member is destroyed would terminate the process.
  if (loop_.joinable()) loop_.join();
  logs::reset_for_tests(std::nullopt);
}

std::vector<util::Json> UpdateApp::update_events() {
  std::vector<util::Json> out;
  for (auto& e : backend_->events("main"))
    if (e.event == "launcher-update") out.push_back(e.payload);
  return out;
}

bool UpdateApp::wait_update_events(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is tested before the deadline, so events already there are accepted even with a
  // timeout of zero.
  while (update_events().size() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> UpdateApp::log_lines() const {
  std::vector<std::string> lines;
  // A log that cannot be opened gives an empty list.
  std::ifstream in(log_dir_of(home()) / "launcher.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void UpdateApp::set_auto_update(bool on) {
  // Starting from the current settings keeps the other values as they were.
  auto s = settings::current_settings(app_);
  s.autoUpdate = on;
  if (!settings::write_settings(app_, s)) throw std::runtime_error("the settings could not be saved");
}

}  // namespace testsupport
