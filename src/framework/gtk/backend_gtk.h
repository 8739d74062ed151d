// The gtk backend: real windows (GTK 3), one WebKitWebView each (WebKitGTK
// 4.1) sharing one WebKitWebContext, our app pages served under our own URI
// scheme, the page bridge over a script message handler with replies, the
// tray (Ayatana AppIndicator), modal message boxes (GtkMessageDialog) and
// toasts (libnotify).
//
// Threads: GTK is not thread-safe, so everything runs on the thread that
// called init() (the main thread), except post() and on_main_thread(). post()
// queues onto the default GLib main context under the queue's own mutex, the
// only lock here. Owns the web context, the tray indicators and the queued
// callbacks not yet run; windows own their own state (window_gtk.h).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "framework/backend.h"
#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

struct TrayState;

// Callbacks handed to post() and not yet run; dropped unrun when the loop ends.
struct PostQueue {
  std::mutex mutex;
  bool closed = false;
  std::unordered_set<GSource*> pending;  // each holds one source reference
};

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  util::Result<void> init(const BackendSetup& setup) override;
  void run() override;
  void quit() override;
  bool post(std::function<void()> fn) override;
  bool on_main_thread() const override;

  std::string app_page_url(const std::string& page) const override;
  std::string local_scheme() const override;

  util::Result<std::shared_ptr<WindowBackend>> create_window(const WindowConfig& config,
                                                             const std::string& url,
                                                             WindowHooks hooks) override;
  util::Result<void> create_tray(const std::string& id, const std::string& tooltip, const Icon& icon,
                                 const std::vector<TrayMenuItem>& items, TrayHooks hooks) override;
  bool tray_shown() override;
  uint32_t message_box(WindowBackend* owner, const std::string& title, const std::string& text,
                       uint32_t flags) override;
  util::Result<void> show_toast(const ToastRequest& toast) override;

 private:
  void drop_pending();

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<PostQueue> queue_;
  GMainLoop* loop_ = nullptr;  // guarded by queue_->mutex while run() is active
  bool initialised_ = false;
  bool notify_ready_ = false;
  std::map<std::string, std::shared_ptr<TrayState>> trays_;
};

// tray_gtk.cpp
// Whether a StatusNotifierItem host is on the session bus to show our icon.
bool tray_host_present();
util::Result<std::shared_ptr<TrayState>> make_tray(const Shared& shared, const std::string& id,
                                                   const std::string& tooltip, const Icon& icon,
                                                   const std::vector<TrayMenuItem>& items, TrayHooks hooks);
// dialog_gtk.cpp
uint32_t run_message_box(const Shared& shared, WindowBackend* owner, const std::string& title,
                         const std::string& text, uint32_t flags);
// toast_gtk.cpp
util::Result<void> send_toast(const ToastRequest& toast, const std::string& fallback_app_id,
                              bool& initialised);

}  // namespace framework::gtk
