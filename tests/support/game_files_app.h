// A small application on the headless backend for the game-file update and
// graphics-fix tests: a fresh user in a temporary HOME (its log, its registry
// stand-in), window "main" listening to "gc-update://progress" and
// "gc-update://failed", the page updating.html for window "updating", and a
// fake service whose API the service configuration points at. The event loop
// runs on a thread of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/headless.h"
#include "service_config/service_config.h"
#include "support/fake_service.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "util/json.h"

namespace testsupport {

class GameFilesApp {
 public:
  GameFilesApp();
  ~GameFilesApp();

  framework::AppHandle app() const { return app_; }
  framework::headless::HeadlessBackend& be() { return *backend_; }
  FakeService& service() { return service_; }
  const mavren::ServiceConfig& config() const { return config_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path log_dir() const;
  // The game folder (created empty).
  std::filesystem::path game() const { return home() / "game"; }

  // Payloads window "main" received of `event`, oldest first.
  std::vector<util::Json> events(const std::string& event);
  // The log's messages (time stamp removed: "INFO installed x"), oldest first.
  std::vector<std::string> log_lines() const;
  // Serves `body` as the game file of that digest, and answers the list.
  void serve_file(const std::string& body);
  void serve_manifest(const util::Json& manifest);
  // The API requests so far (paths), in order, each with whether window
  // "updating" existed when it arrived.
  struct Request {
    std::string path;
    bool window_open = false;
  };
  std::vector<Request> requests() const;
  // The digests of the game-file requests so far, in order.
  std::vector<std::string> file_requests() const;

 private:
  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  FakeService service_{free_loopback_port(), free_loopback_port()};
  mavren::ServiceConfig config_;
  std::shared_ptr<framework::headless::HeadlessBackend> backend_;
  std::unique_ptr<framework::App> built_;
  framework::AppHandle app_;
  std::thread loop_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
