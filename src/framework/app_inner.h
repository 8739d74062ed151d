// The framework core's shared state behind AppHandle. Internal to framework/.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "platform/instance.h"
#include "util/log_sink.h"

namespace framework {

struct PageListener {
  std::string event;
  int64_t handler = 0;
};

struct WindowEntry {
  std::shared_ptr<WindowBackend> backend;
  WindowOptions options;
  std::vector<PageListener> listeners;
  // The key of the committed top document (empty: none accepted).
  std::string document_key;
  std::string committed_url;
};

class AppInner : public std::enable_shared_from_this<AppInner> {
 public:
  Context context;
  std::vector<std::string> args;
  std::shared_ptr<Backend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke_handler;
  std::function<util::Result<void>(AppHandle&)> setup_hook;
  std::function<void(const Window&, const WindowEvent&)> window_event_handler;
  std::optional<std::string> app_data_dir, app_local_data_dir;

  std::mutex mutex;  // windows, listeners, native listeners, current deep link
  std::map<std::string, WindowEntry> windows;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> native_listeners;
  std::optional<std::vector<std::string>> current_deep_link;

  std::atomic<bool> restart_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_ended{false};
  // How long a window operation from another thread waits for the main thread.
  std::atomic<std::chrono::milliseconds> main_call_timeout{std::chrono::seconds(30)};
  std::unique_ptr<platform::InstanceServer> instance_server;
  // Lines of the plugins' set-up, logged once the setup hook has run (the
  // program opens its log there); main thread only.
  std::vector<std::pair<util::LogLevel, std::string>> setup_log_lines;

  Window window_handle(const std::string& label) { return Window(shared_from_this(), label); }
  std::shared_ptr<WindowBackend> find_backend(const std::string& label);
  void on_page_message(const std::string& label, PageMessage message);
  void on_window_event(const std::string& label, const WindowEvent& event);
  bool on_navigation(const std::string& label, const NavigationRequest& request);
  std::string page_api(const std::string& label) const;
  void on_page_committed(const std::string& label, const std::string& url);
  void on_document_key(const std::string& label, const std::string& key);
  util::Result<void> deliver(const std::optional<std::string>& label, const std::string& event,
                             const std::string& payload_json);
  void handle_event_command(Invoke& call, std::string_view command);
  // Runs fn on the main thread and waits for it: at most a short deadline for
  // window operations, without one for questions the user answers.
  template <class T>
  util::Result<T> call_on_main(std::function<util::Result<T>()> fn, bool bounded = true);
};

}  // namespace framework
