// A GtkWindow holding one WebKitWebView, as the core sees it. Main thread
// only; every operation on a window GTK has destroyed answers "window not
// found".
#pragma once

#include <memory>

#include "framework/backend.h"
#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

class GtkWindowBackend final : public WindowBackend {
 public:
  explicit GtkWindowBackend(WindowRef state) : state_(std::move(state)) {}

  util::Result<void> show() override;
  util::Result<void> hide() override;
  util::Result<void> minimize() override;
  util::Result<void> unminimize() override;
  util::Result<void> set_focus() override;
  util::Result<void> close() override;
  util::Result<bool> is_fullscreen() override;
  util::Result<void> set_fullscreen(bool on) override;
  util::Result<void> start_dragging() override;
  util::Result<void> set_title(const std::string& title) override;
  util::Result<PhysicalSize> inner_size() override;
  util::Result<PhysicalSize> outer_size() override;
  util::Result<double> scale_factor() override;
  util::Result<std::optional<Monitor>> current_monitor() override;
  util::Result<void> set_size(LogicalSize size) override;
  util::Result<void> center() override;
  util::Result<void> set_zoom(double factor) override;
  util::Result<void> navigate(const std::string& url) override;
  util::Result<void> eval(const std::string& script) override;
  // Through the page extension: no JavaScript VM in this process for it.
  util::Result<void> deliver_event(const std::string& delivery_json) override;
  util::Result<std::string> url() override;
  util::Result<std::vector<Cookie>> cookies_for_url(const std::string& url) override;
  util::Result<void> delete_cookie(const Cookie& cookie) override;
  util::Result<bool> is_visible() override;
  util::Result<bool> is_minimized() override;

  // The live GtkWindow, or null once destroyed.
  GtkWindow* gtk_window() const { return state_->window ? GTK_WINDOW(state_->window) : nullptr; }

 private:
  util::Result<WindowState*> live() const;
  WindowRef state_;
};

// Centres the window on its monitor's work area (logical pixels throughout).
void center_on_monitor(WindowState& state);

util::Result<std::shared_ptr<WindowBackend>> create_gtk_window(const std::shared_ptr<Shared>& shared,
                                                               const WindowConfig& config,
                                                               const std::string& url, WindowHooks hooks);

}  // namespace framework::gtk
