// The seam between the framework's core and its two backends (gtk: real
// windows and web views; headless: records driven by tests). The core
// validates and routes; a backend only does the platform work. Every method
// of Backend and WindowBackend is called on the main thread, except post()
// and on_main_thread(), which any thread may call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/context.h"
#include "framework/types.h"
#include "util/error.h"

namespace framework {

// A message from a page's bridge: the JSON text the page API posted, and the
// one-shot answer (JSON text {"ok":value} or {"err":value}) given on the main thread.
struct PageMessage {
  std::string text;
  PageOrigin origin;
  std::function<void(const std::string& reply_json)> reply;
};

// Callbacks from a backend window into the core; all on the main thread.
struct WindowHooks {
  std::function<void(const WindowEvent&)> on_event;
  // Before every navigation of the web view (new-window requests too); false cancels.
  std::function<bool(const NavigationRequest&)> on_navigation;
  std::function<void(PageMessage)> on_page_message;
  std::function<bool(DownloadEvent&)> on_download;
  // A new top document was committed at `url`: the page's listeners are gone
  // and no key is valid until on_document_key names this document's.
  std::function<void(const std::string& url)> on_page_committed;
  // The invoke key of the document committed last, after its
  // on_page_committed and before any call of that document (empty: none).
  std::function<void(const std::string& key)> on_document_key;
  // Asked once, when the window is made: the page API its top documents get,
  // kDocumentKeyMarker (page_api.h) where each document's own key goes.
  std::function<std::string()> page_api;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual util::Result<void> show() = 0;
  virtual util::Result<void> hide() = 0;
  virtual util::Result<void> minimize() = 0;
  virtual util::Result<void> unminimize() = 0;
  virtual util::Result<void> set_focus() = 0;
  virtual util::Result<void> close() = 0;
  virtual util::Result<bool> is_fullscreen() = 0;
  virtual util::Result<void> set_fullscreen(bool on) = 0;
  virtual util::Result<void> start_dragging() = 0;
  virtual util::Result<void> set_title(const std::string& title) = 0;
  virtual util::Result<PhysicalSize> inner_size() = 0;
  virtual util::Result<PhysicalSize> outer_size() = 0;
  virtual util::Result<double> scale_factor() = 0;
  virtual util::Result<std::optional<Monitor>> current_monitor() = 0;
  virtual util::Result<void> set_size(LogicalSize size) = 0;
  virtual util::Result<void> center() = 0;
  virtual util::Result<void> set_zoom(double factor) = 0;
  virtual util::Result<void> navigate(const std::string& url) = 0;
  virtual util::Result<void> eval(const std::string& script) = 0;
  virtual util::Result<std::string> url() = 0;
  virtual util::Result<std::vector<Cookie>> cookies_for_url(const std::string& url) = 0;
  virtual util::Result<void> delete_cookie(const Cookie& cookie) = 0;
  virtual util::Result<bool> is_visible() = 0;
  virtual util::Result<bool> is_minimized() = 0;
  // Hands one event to the page's listeners. `delivery_json` is
  // {"handlers":[ids],"event":name,"payload":value}; the page API dispatches it.
  virtual util::Result<void> deliver_event(const std::string& delivery_json) {
    return eval("window.__MAVREN__&&window.__MAVREN__.__deliver(" + delivery_json + ");");
  }
};

struct TrayHooks {
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct BackendSetup {
  std::string identifier;
  // Request path -> bytes, served under local_scheme().
  const std::map<std::string, std::string>* assets = nullptr;
  // The web views' own folder for persistent data (cookies, storage): the
  // backend keeps its data and cache directly in it.
  std::optional<std::string> data_dir;
  Icon default_window_icon;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the backend on the main thread before any window exists.
  virtual util::Result<void> init(const BackendSetup& setup) = 0;
  // Runs the event loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
  // Any thread: queues fn for the main thread. False when the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // The URL of an app page ("index.html" -> "mavren-app://localhost/index.html").
  virtual std::string app_page_url(const std::string& page) const = 0;
  virtual std::string local_scheme() const = 0;

  virtual util::Result<std::shared_ptr<WindowBackend>> create_window(const WindowConfig& config,
                                                                     const std::string& url,
                                                                     WindowHooks hooks) = 0;
  virtual util::Result<void> create_tray(const std::string& id, const std::string& tooltip, const Icon& icon,
                                         const std::vector<TrayMenuItem>& items, TrayHooks hooks) = 0;
  // Whether a tray icon made here is on screen now: one exists and a tray
  // host shows it. Without one, a hidden window could not be brought back.
  virtual bool tray_shown() = 0;
  // Modal box owned by `owner` (may be null); blocks until answered; 0 when it cannot be shown.
  virtual uint32_t message_box(WindowBackend* owner, const std::string& title, const std::string& text,
                               uint32_t flags) = 0;
  virtual util::Result<void> show_toast(const ToastRequest& toast) = 0;
};

// The local scheme and host under which app pages are served.
inline constexpr const char* kLocalScheme = "mavren-app";
inline constexpr const char* kLocalHost = "localhost";

}  // namespace framework
