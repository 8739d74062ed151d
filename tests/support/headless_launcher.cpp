#include "support/headless_launcher.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/run.h"
#include "logs/logs.h"
#include "util/atomic_file.h"

namespace testsupport {

void write_recording_program(const std::filesystem::path& path, const std::filesystem::path& log) {
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "for a in \"$0\" \"$@\"; do printf '%s\\037' \"$a\" >> '" << log.string() << "'; done\n"
      << "printf '\\n' >> '" << log.string() << "'\n"
      << "exit 0\n";
  out.close();
  ::chmod(path.c_str(), 0755);
}

HeadlessLauncher::HeadlessLauncher(LauncherOptions options) {
  const auto& h = home_.path();
  std::filesystem::create_directories(h / "run");
  std::filesystem::create_directories(h / "bin");
  ::chmod((h / "run").c_str(), 0700);
  for (const char* prog : {"xdg-open", "dbus-send", "gio"})
    write_recording_program(h / "bin" / prog, h / "opened.log");
  const char* path = std::getenv("PATH");
  env_.push_back(std::make_unique<ScopedEnv>("HOME", h.string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (h / ".config").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", (h / ".local/share").string()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", (h / "run").string()));
  env_.push_back(std::make_unique<ScopedEnv>("MAVREN_REGISTRY_DIR", std::nullopt));
  // No APPDATA: no software-render marker, so the draw watchdog never restarts a test.
  env_.push_back(std::make_unique<ScopedEnv>("APPDATA", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>("PATH", (h / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")));

  for (const auto& [rel, bytes] : options.roaming_files) {
    auto target = roaming_dir() / rel;
    std::filesystem::create_directories(target.parent_path());
    if (!util::write_file_atomic(target, bytes)) throw std::runtime_error("could not write a fixture file");
  }
  logs::reset_for_tests(log_dir());
  std::filesystem::create_directories(log_dir());

  backend_ = framework::headless::make_headless_backend();
  mavren::ServiceConfig config;
  config.site_url = options.site_url;
  config.api_url = options.api_url;
  config.discord_app_id = "100000000000000000";
  auto built = mavren::build_app(mavren::BuildOptions{backend_, config, options.args});
  if (!built) throw std::runtime_error("build_app failed: " + built.error().message);
  built_ = std::make_unique<framework::App>(std::move(*built));
  app_ = built_->handle();
  loop_ = std::thread([this] { exit_code_ = mavren::run_app(*built_); });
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

HeadlessLauncher::~HeadlessLauncher() { stop(); }

int HeadlessLauncher::stop() {
  if (loop_.joinable()) {
    app_.exit(0);
    loop_.join();
    ended_ = true;
  }
  return exit_code_;
}

std::filesystem::path HeadlessLauncher::roaming_dir() const {
  return home_.path() / ".config" / "com.mavrencsgo.launcher";
}
std::filesystem::path HeadlessLauncher::log_dir() const {
  return home_.path() / ".local/share" / "com.mavrencsgo.launcher" / "logs";
}
std::filesystem::path HeadlessLauncher::registry_dir() const { return home_.path() / ".config" / "mavren-registry"; }

std::vector<std::vector<std::string>> HeadlessLauncher::opened() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(home_.path() / "opened.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> argv;
    std::string cur;
    for (char c : line) {
      if (c == '\037') {
        argv.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    out.push_back(argv);
  }
  return out;
}

}  // namespace testsupport
