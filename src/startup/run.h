// The launcher's process from start to end: the software-render check, the
// assembly of the application (managed states, plugins in order, handlers,
// context built on its own thread), the start-up hook on the main thread, the
// second start, the exit path and the draw watchdog. Tests build the same
// application on the headless backend through build_app().
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "service_config/service_config.h"

namespace mavren {

// The program's entry (on the gtk backend); does not come back.
[[noreturn]] void run();

// The service addresses of this build (from the CMake build settings).
ServiceConfig production_service_config();

struct BuildOptions {
  std::shared_ptr<framework::Backend> backend;   // required: the program passes gtk, tests headless
  ServiceConfig config;                          // default: this build's
  std::optional<std::vector<std::string>> args;  // default: the process's command line
};

// Steps 1 to 6 of the process start up to a built application. A second
// start ends inside (exit code 0).
util::Result<framework::App> build_app(BuildOptions options);
// Runs the built application's event loop with the exit handler.
int run_app(framework::App& app);

std::optional<std::filesystem::path> software_render_marker_path();
bool started_minimized(const std::vector<std::string>& args);

util::Result<void> setup_app(framework::AppHandle& app, const ServiceConfig& config);
void on_run_event(const framework::AppHandle& app, const framework::RunEvent& event);
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& working_folder);
// Returns early when `stop` is requested.
void run_draw_watchdog(framework::AppHandle app, std::stop_token stop);

}  // namespace mavren
