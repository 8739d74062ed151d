// Internals shared by the files of the gtk backend: the per-backend state
// (web context, assets, main thread), the per-window state every GTK and
// WebKit callback works on, and small helpers for GObject signal plumbing.
// Everything here is touched on the main thread only, unless a comment says
// otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace framework::gtk {

// What every window of one backend shares. Owned by the backend and by each
// window; callbacks registered on the web context hold it weakly.
struct Shared {
  std::thread::id main_thread;  // written once by init(), read from any thread
  bool display = false;         // gtk_init_check succeeded
  std::string identifier;
  std::map<std::string, GBytes*> assets;  // request path -> bytes
  WebKitWebContext* context = nullptr;
  GdkPixbuf* window_icon = nullptr;
  // The web-process half of the bridge (page_extension.cpp): whether its
  // module was found, and the page API of each of our web views by page id,
  // handed to every web process as it starts.
  bool page_extension = false;
  std::map<guint64, std::string> page_apis;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

// One window and its web view. The GtkWindow, the web view and the
// GtkWindowBackend handed to the core each hold a reference, so callbacks
// never see it freed; `window` and `view` become null when GTK destroys the
// window, which is how every later operation learns it is gone.
struct WindowState {
  std::shared_ptr<Shared> shared;
  WindowHooks hooks;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // URIs (without fragment) that our scheme handler answered with a page into
  // this web view, and whether the committed main document is one of them.
  std::set<std::string> served;
  bool local = false;
  // A top document was committed and its key (or word that it has none) has
  // not come from the web process yet.
  bool awaiting_key = false;

  // What the window manager last confirmed, and what we last asked for until
  // it confirms that (it lags behind the request).
  bool fullscreen = false;
  std::optional<bool> fullscreen_requested;
  bool minimized = false;
  PhysicalSize last_size;

  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;  // the last button press seen on the web view
};

using WindowRef = std::shared_ptr<WindowState>;

// Runs fn and keeps any exception from unwinding into GTK or WebKit.
void guarded(const char* where, const std::function<void()>& fn);

// Connects `callback` with a strong reference to `data` as its user data
// (a heap std::shared_ptr<T>*, freed with the handler).
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<T> data,
                     GConnectFlags flags = GConnectFlags(0)) {
  return g_signal_connect_data(
      instance, signal, callback, new std::shared_ptr<T>(std::move(data)),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<T>*>(p); }, flags);
}

template <class T>
T& owned(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

// The window state attached to a web view this backend created (null for any
// other web view).
WindowRef window_of(WebKitWebView* view);
void attach_window(GObject* object, const WindowRef& state);

std::string strip_fragment(const std::string& uri);
// An absolute URI that WebKit can load, and not a javascript: one.
bool valid_url(const std::string& url);

// Runs the default main context until done() answers true or `timeout_ms`
// passed. Answers whether done() became true.
bool iterate_until(const std::function<bool()>& done, int timeout_ms);

// scheme_gtk.cpp: serves setup.assets under kLocalScheme. `data` is a heap
// std::weak_ptr<Shared>*.
void handle_scheme_request(WebKitURISchemeRequest* request, gpointer data);
std::string content_type_for(const std::string& path);

// bridge_gtk.cpp: the page's calls and the documents' keys from the web
// process, the launcher's events to it, and where each page came from.
// The folder WebKit loads the page extension from, and hands each new web
// process what it needs; logs and answers false when the module is missing.
bool set_up_page_extension(const std::shared_ptr<Shared>& shared);
// Registers the page API the window's documents get (before its first load).
void register_page_api(WindowState& state);
void connect_origin_tracking(const WindowRef& state);
// Hands one event to the page extension of the current document (false: not UTF-8).
bool deliver_to_page(WindowState& state, const std::string& delivery_json);

// navigation_gtk.cpp: decide-policy, create, downloads (`data` of
// on_download_started is a heap std::weak_ptr<Shared>*).
void connect_navigation(const WindowRef& state);
void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer data);

// cookies_gtk.cpp
util::Result<std::vector<Cookie>> read_cookies(WebKitWebView* view, const std::string& url);
util::Result<void> remove_cookie(WebKitWebView* view, const Cookie& cookie);

// Pixbuf of an RGBA icon (null when the icon is empty or malformed).
GdkPixbuf* pixbuf_from_icon(const Icon& icon);

}  // namespace framework::gtk
