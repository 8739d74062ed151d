/*
 * Wires a headless launcher to a fake service inside a temporary home and records what passes
 * between them. The constructor sets up folders and environment first, then the log, the service,
 * the application on its own loop thread, and finally the request recorder and event listeners.
 * Tests script answers with the serve methods, then read back events, log lines and requests. The
 * request list is shared with the service's callback and guarded by mutex_.
 */
#include "support/game_files_app.h"

#include <fstream>
#include <stdexcept>

#include "logs/logs.h"
#include "support/headless_app.h"
#include "support/temp_user.h"
#include "update/game_files.h"
#include "util/sha256.h"

namespace testsupport {

GameFilesApp::GameFilesApp() {
  make_user_folders(home());
  // Held in env_ so that the overrides last as long as this object.
  for (const auto& [name, value] : user_environment(home()))
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  std::filesystem::create_directories(log_dir());
  std::filesystem::create_directories(game());
  logs::reset_for_tests(log_dir());
  if (!service_.start()) throw std::runtime_error("the fake service could not start");
  config_.site_url = service_.site_url();
  config_.api_url = service_.api_url();

  framework::Context ctx;
  add_main_window(ctx);
  ctx.package.version = "0.3.21";
  ctx.assets["/updating.html"] = "<html></html>";
  backend_ = framework::headless::make_headless_backend();
  framework::Builder b;
  built_ = run_main_window_app(b, ctx, backend_, loop_, "game-files test app");
  app_ = built_->handle();
  service_.on_hit([this](const FakeService::Hit& hit) {
    // Asked on arrival, because the window may be gone by the time a test looks; it is also done
    // before locking, so mutex_ is not held during a call into the backend.
    bool open = backend_->window(update::UPDATE_WINDOW_LABEL).exists;
    std::lock_guard lock(mutex_);
    requests_.push_back({hit.path, open});
  });
  for (const char* event : {update::PROGRESS_EVENT, update::FAILED_EVENT})
    listen_on_main(*backend_, app_, loop_, event);
}

GameFilesApp::~GameFilesApp() {
  // The loop has to end and be joined before the members go: its thread runs the App that built_
  // owns, and destroying a joinable std::thread terminates the process.
  app_.exit(0);
  if (loop_.joinable()) loop_.join();
  service_.stop();
  logs::reset_for_tests(std::nullopt);
}

std::filesystem::path GameFilesApp::log_dir() const {
  return log_dir_of(home());
}

std::vector<util::Json> GameFilesApp::events(const std::string& event) {
  std::vector<util::Json> out;
  for (auto& e : backend_->events("main"))
    if (e.event == event) out.push_back(e.payload);
  return out;
}

std::vector<std::string> GameFilesApp::log_lines() const {
  std::vector<std::string> lines;
  std::ifstream in(log_dir() / "launcher.log");
  // "YYYY-MM-DD HH:MM:SSZ " is 21 characters.
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 21 ? line.substr(21) : line);
  return lines;
}

void GameFilesApp::serve_file(const std::string& body) {
  FakeService::Answer a;
  a.body = body;
  a.content_type = "application/octet-stream";
  // The path carries the digest of the body, so several files can be served side by side, and a
  // manifest must name this same digest to reach one.
  service_.answer("GET", "/v2/launcher/gc/file/" + util::sha256_hex(body), a);
}

void GameFilesApp::serve_manifest(const util::Json& manifest) {
  FakeService::Answer a;
  a.body = util::to_compact_json(manifest);
  service_.answer("GET", "/v2/launcher/gc/manifest", a);
}

std::vector<GameFilesApp::Request> GameFilesApp::requests() const {
  // Returns a copy, so the caller can walk it while further requests arrive.
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> GameFilesApp::file_requests() const {
  constexpr std::string_view prefix = "/v2/launcher/gc/file/";
  std::vector<std::string> out;
  // Keeps what follows the prefix, the digest; the manifest request does not match and drops out.
  // A file asked for twice appears twice.
  for (const auto& r : requests())
    if (r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
  return out;
}

}  // namespace testsupport
