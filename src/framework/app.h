// Our web-view application framework: the builder (managed states, plugins in
// the order added, the command dispatcher, the start-up hook, window- and
// run-event handlers), the application handle usable from any thread, windows
// with one web view each, the command bridge with its invoke key and
// permission check, events, tray, toasts, message boxes, exit and restart.
//
// Threads: the event loop runs on the thread that calls App::run() (the main
// thread). Handlers, hooks and page calls run there. Window operations,
// message boxes and emits requested from another thread are handed to the main
// thread; the caller waits for the answer where there is one.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <variant>
#include <vector>

#include "framework/context.h"
#include "framework/runtime.h"
#include "framework/types.h"
#include "platform/registry.h"
#include "util/error.h"
#include "util/json.h"

namespace framework {

class AppInner;
class Backend;
class WindowBackend;
class AppHandle;

// A window and its one web view. A cheap handle; every operation may be called
// from any thread and answers the framework's error text when it fails (for
// instance "window not found" after the window was closed).
class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }
  explicit operator bool() const { return static_cast<bool>(inner_); }
  // The application this window belongs to.
  AppHandle app() const;

  util::Result<void> show() const;
  util::Result<void> hide() const;
  util::Result<void> minimize() const;
  util::Result<void> unminimize() const;
  util::Result<void> set_focus() const;
  util::Result<void> close() const;
  util::Result<bool> is_fullscreen() const;
  util::Result<void> set_fullscreen(bool on) const;
  util::Result<void> start_dragging() const;
  util::Result<void> set_title(const std::string& title) const;
  util::Result<PhysicalSize> inner_size() const;
  util::Result<PhysicalSize> outer_size() const;
  util::Result<double> scale_factor() const;
  util::Result<std::optional<Monitor>> current_monitor() const;
  util::Result<void> set_size(LogicalSize size) const;
  util::Result<void> center() const;
  util::Result<void> set_zoom(double factor) const;
  util::Result<void> navigate(const std::string& url) const;
  util::Result<void> eval(const std::string& script) const;
  util::Result<std::string> url() const;
  // The address of the top document last committed in this window; none before the first.
  std::optional<std::string> committed_url() const;
  util::Result<std::vector<Cookie>> cookies_for_url(const std::string& url) const;
  util::Result<void> delete_cookie(const Cookie& cookie) const;
  util::Result<bool> is_visible() const;
  util::Result<bool> is_minimized() const;

 private:
  friend class AppInner;
  Window(std::shared_ptr<AppInner> inner, std::string label)
      : inner_(std::move(inner)), label_(std::move(label)) {}
  template <class T>
  util::Result<T> with_backend(std::function<util::Result<T>(WindowBackend&)> op) const;
  std::shared_ptr<AppInner> inner_;
  std::string label_;
};

// The reply channel of one page call: answered exactly once, from any thread.
// Further answers are ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  void resolve(util::Json value) { send(true, std::move(value)); }
  void reject(std::string text) { send(false, util::Json(std::move(text))); }
  virtual bool answered() const = 0;

 protected:
  virtual void send(bool ok, util::Json value) = 0;
};

// A raw byte payload, as a page can send instead of a JSON object.
struct BytesPayload {
  std::string bytes;
};

// One page call as the command dispatcher receives it.
struct Invoke {
  std::shared_ptr<AppInner> app_inner;
  std::string command;
  std::variant<util::Json, BytesPayload> payload;
  // Arguments whose text held a key twice: the reader's fault text by
  // argument name (the payload keeps the later value).
  std::map<std::string, std::string> arg_faults;
  Window window;  // the calling window (empty when the web view is not a window's)
  std::string webview_label;
  PageOrigin origin;
  std::shared_ptr<Reply> reply;

  AppHandle app() const;
};

// Answers true when it took the call (and its reply channel).
using InvokeHandler = std::function<bool(Invoke&)>;

struct TrayConfig {
  std::string id;
  std::string tooltip;
  Icon icon;
  std::vector<TrayMenuItem> items;
  std::function<void(const AppHandle&, const std::string& item_id)> on_menu;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon;
};

struct WindowOptions {
  // Handler of downloads requested by this window's web view (main thread).
  std::function<bool(DownloadEvent&)> on_download;
};

// A plugin: set up while the application is built, in the order added.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs while the application is built. An error stops the build.
  virtual util::Result<void> setup(AppHandle& app) {
    (void)app;
    return {};
  }
  // Asked before every navigation of every web view; false cancels it.
  virtual bool on_navigation(const Window& window, const NavigationRequest& request) {
    (void)window;
    (void)request;
    return true;
  }
  // Commands "plugin:<name>|<command>" that passed the permission check.
  virtual bool handle_command(Invoke& call, std::string_view command) {
    (void)call;
    (void)command;
    return false;
  }
};

// The application handle: cheap to copy, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  explicit operator bool() const { return static_cast<bool>(inner_); }

  const Context& context() const;
  const std::vector<std::string>& args() const;  // the process's command line, program path first

  std::optional<Window> get_window(const std::string& label) const;
  // Creates a window and its web view from a configuration entry (main thread or marshalled).
  util::Result<Window> create_window(const WindowConfig& config, WindowOptions options = {}) const;

  // Events to pages: the payload is JSON text. Delivered to the page's listeners.
  util::Result<void> emit(const std::string& event, const std::string& payload_json) const;
  util::Result<void> emit_to(const std::string& window_label, const std::string& event,
                             const std::string& payload_json) const;
  // Native listeners of framework events ("deep-link://new-url"). Called on the main thread.
  void listen(const std::string& event, std::function<void(const std::string& payload_json)> handler) const;
  // Delivers an event to native listeners (and to pages).
  void emit_internal(const std::string& event, const std::string& payload_json) const;

  // Runs fn on the main thread; returns at once. False when the loop is gone.
  bool run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Ends the event loop; the run-event handler then sees Exit.
  void exit(int code) const;
  // Marks the application for a restart and ends the event loop.
  void request_restart() const;
  // What must be let go before the process ends without its event loop's exit
  // (the self-updater's install): the single-instance socket, so the copy the
  // installer starts becomes the running instance.
  void cleanup_before_exit() const;

  util::Result<void> create_tray(TrayConfig config) const;
  // Whether the tray icon is on screen (a tray host shows it); false when
  // there is none or it cannot be told.
  bool tray_shown() const;
  // A modal box; blocks the calling thread until answered; 0 when it cannot be shown.
  uint32_t message_box(std::optional<Window> owner, const std::string& title, const std::string& text,
                       uint32_t flags) const;
  util::Result<void> show_toast(const ToastRequest& toast) const;

  // Managed state, registered on the builder.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // The application's folders: roaming data (settings), local data, logs.
  std::optional<std::string> app_data_dir() const;
  std::optional<std::string> app_local_data_dir() const;

  Runtime& runtime() const;
  Backend& backend() const;
  // The current deep link (set at start by the deep-link plugin).
  std::optional<std::vector<std::string>> current_deep_link() const;
  // Applies the deep-link argument rule to a command line (program path first).
  void handle_deep_link_args(const std::vector<std::string>& args) const;
  // The URL-scheme registration for the current user: the desktop files at
  // once, the keys and values added to `batch` (of the current user's hive),
  // which the caller commits with what else it writes.
  util::Result<void> register_deep_link_schemes(platform::RegistryBatch& batch) const;

  std::shared_ptr<AppInner> inner() const { return inner_; }

 private:
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<AppInner> inner_;
};

// What Window::navigate accepts: a parseable absolute URL of http, https or
// the local scheme. Checked once here; the backends trust it.
bool navigable_url(std::string_view url, std::string_view local_scheme);

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::move(state));
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(std::function<util::Result<void>(AppHandle&)> hook);
  Builder& on_window_event(std::function<void(const Window&, const WindowEvent&)> handler);
  Builder& backend(std::shared_ptr<Backend> backend);
  // The command line (program path first); default: the process's own.
  Builder& args(std::vector<std::string> args);
  // How long a window operation called from another thread waits for the
  // main thread before it is cancelled (default 30 s).
  Builder& main_call_timeout(std::chrono::milliseconds timeout);

  // Builds the application: sets up the plugins in order. A plugin may end the
  // process (the single instance, on a second start).
  util::Result<App> build(Context context);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppInner> inner_;
};

class App {
 public:
  AppHandle handle() const { return AppHandle(inner_); }
  // Runs the event loop on this thread; the run-event handler sees every run
  // event. Answers the exit code; a requested restart starts the new copy first.
  int run(std::function<void(const AppHandle&, const RunEvent&)> on_run_event);

 private:
  friend class Builder;
  explicit App(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<AppInner> inner_;
};

}  // namespace framework
