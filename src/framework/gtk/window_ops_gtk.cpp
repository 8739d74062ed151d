// The window operations the core calls on a GtkWindowBackend.
#include <cmath>

#include "framework/gtk/window_gtk.h"

namespace framework::gtk {

namespace {

// Carries out the core's calls on a window built by create_gtk_window. The operations begin with
// live(), whose failure MAVREN_TRY hands back before GTK or WebKit is touched. GTK works in
// logical pixels: set_size and centring stay in them, while the size queries and current_monitor
// multiply by the scale factor for the core. What the window manager reports later, such as
// fullscreen or minimised, is read from the WindowState that the signal handlers update. This
// helper picks the monitor for both centring and current_monitor.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return nullptr;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window))
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) return monitor;
  // Not realised yet: it will appear on the primary monitor.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  // With no primary monitor the first one has to do; null means that the display has none at all.
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// The window's frame in logical pixels (its inner size until it is realised).
GdkRectangle frame_of(GtkWidget* window) {
  GdkRectangle frame{};
  if (GdkWindow* gdk_window = gtk_widget_get_window(window); gdk_window && gtk_widget_get_realized(window)) {
    gdk_window_get_frame_extents(gdk_window, &frame);
  } else {
    // Leaves x and y at 0, which is fine as the callers use only the width and height.
    gtk_window_get_size(GTK_WINDOW(window), &frame.width, &frame.height);
  }
  return frame;
}

// Clamps before the cast, since a negative value would wrap to a huge one. 640 by 480 at scale 2
// gives 1280 by 960.
PhysicalSize to_physical(int width, int height, int scale) {
  return {static_cast<uint32_t>(std::max(width, 0) * scale),
          static_cast<uint32_t>(std::max(height, 0) * scale)};
}

// Refuses NaN and infinity as well as zero and negatives; rounding a value that is not finite has
// no defined result.
bool usable(double value) {
  return std::isfinite(value) && value > 0;
}

}  // namespace

void center_on_monitor(WindowState& state) {
  // create_gtk_window calls this directly too, without live(), so it checks for itself.
  if (!state.window) return;
  GdkMonitor* monitor = monitor_of(state.window);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const GdkRectangle frame = frame_of(state.window);
  // The area's own offset counts on a second monitor: area x 1920, width 1920 and a frame of 800
  // give 1920 + 560 = 2480. A frame wider than the area starts at its left edge instead of to the
  // left of it.
  const int x = area.x + std::max(0, (area.width - frame.width) / 2);
  const int y = area.y + std::max(0, (area.height - frame.height) / 2);
  gtk_window_move(GTK_WINDOW(state.window), x, y);
}

// A destroyed window is reported as such on whatever thread. The pointer is borrowed from state_,
// so it is good for the length of the call but not for keeping.
util::Result<WindowState*> GtkWindowBackend::live() const {
  if (!state_->window || !state_->view) return util::fail("window not found");
  if (!state_->shared->on_main_thread()) return util::fail("window operations must run on the main thread");
  return state_.get();
}

util::Result<void> GtkWindowBackend::show() {
  auto s = MAVREN_TRY(live());
  gtk_widget_show(s->window);
  return {};
}

util::Result<void> GtkWindowBackend::hide() {
  auto s = MAVREN_TRY(live());
  gtk_widget_hide(s->window);
  return {};
}

util::Result<void> GtkWindowBackend::minimize() {
  auto s = MAVREN_TRY(live());
  gtk_window_iconify(GTK_WINDOW(s->window));
  return {};
}

util::Result<void> GtkWindowBackend::unminimize() {
  auto s = MAVREN_TRY(live());
  gtk_window_deiconify(GTK_WINDOW(s->window));
  return {};
}

util::Result<void> GtkWindowBackend::set_focus() {
  auto s = MAVREN_TRY(live());
  // Presenting also shows a hidden window and restores a minimised one.
  gtk_window_present(GTK_WINDOW(s->window));
  return {};
}

util::Result<void> GtkWindowBackend::close() {
  auto s = MAVREN_TRY(live());
  // Destroying sends no delete-event, so the core gets no CloseRequested and cannot prevent this.
  // on_destroy runs inside the call and emits Destroyed.
  gtk_widget_destroy(s->window);
  return {};
}

util::Result<bool> GtkWindowBackend::is_fullscreen() {
  auto s = MAVREN_TRY(live());
  // A request still under way wins over the last reported state, so asking right after
  // set_fullscreen(true) gives true.
  return s->fullscreen_requested.value_or(s->fullscreen);
}

util::Result<void> GtkWindowBackend::set_fullscreen(bool on) {
  auto s = MAVREN_TRY(live());
  // Noted before GTK is asked, so that on_window_state can match the answer against it.
  s->fullscreen_requested = on;
  if (on)
    gtk_window_fullscreen(GTK_WINDOW(s->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(s->window));
  return {};
}

util::Result<void> GtkWindowBackend::start_dragging() {
  auto s = MAVREN_TRY(live());
  const auto& press = s->last_press;
  // The window manager takes over the drag and needs the button, position and time of the press
  // behind it, which on_button_press recorded.
  if (!press) return util::fail("no mouse button press to start dragging from");
  gtk_window_begin_move_drag(GTK_WINDOW(s->window), static_cast<gint>(press->button), press->x_root,
                             press->y_root, press->time);
  return {};
}

util::Result<void> GtkWindowBackend::set_title(const std::string& title) {
  auto s = MAVREN_TRY(live());
  gtk_window_set_title(GTK_WINDOW(s->window), title.c_str());
  return {};
}

util::Result<PhysicalSize> GtkWindowBackend::inner_size() {
  auto s = MAVREN_TRY(live());
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(s->window), &width, &height);
  return to_physical(width, height, gtk_widget_get_scale_factor(s->window));
}

util::Result<PhysicalSize> GtkWindowBackend::outer_size() {
  auto s = MAVREN_TRY(live());
  // Once the window is realised, the frame includes its decorations, unlike inner_size.
  const GdkRectangle frame = frame_of(s->window);
  return to_physical(frame.width, frame.height, gtk_widget_get_scale_factor(s->window));
}

util::Result<double> GtkWindowBackend::scale_factor() {
  auto s = MAVREN_TRY(live());
  return static_cast<double>(gtk_widget_get_scale_factor(s->window));
}

util::Result<std::optional<Monitor>> GtkWindowBackend::current_monitor() {
  auto s = MAVREN_TRY(live());
  GdkMonitor* gdk_monitor = monitor_of(s->window);
  // Having no monitor is an empty answer, not an error.
  if (!gdk_monitor) return std::optional<Monitor>{};
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_monitor, &area);
  // The monitor's own scale, not the window's, and at least 1; position and size both use it.
  const int scale = std::max(gdk_monitor_get_scale_factor(gdk_monitor), 1);
  Monitor monitor;
  monitor.work_area_position = {area.x * scale, area.y * scale};
  monitor.work_area_size = to_physical(area.width, area.height, scale);
  monitor.scale_factor = scale;
  return std::optional<Monitor>(monitor);
}

util::Result<void> GtkWindowBackend::set_size(LogicalSize size) {
  auto s = MAVREN_TRY(live());
  if (!usable(size.width) || !usable(size.height)) return util::fail("invalid window size");
  // A positive size below one pixel passes the check and is raised to 1 here.
  const int width = static_cast<int>(std::lround(std::max(size.width, 1.0)));
  const int height = static_cast<int>(std::lround(std::max(size.height, 1.0)));
  // A window that cannot be resized follows the view's size request, so the resize alone would not
  // change it.
  if (!s->config.resizable) gtk_widget_set_size_request(GTK_WIDGET(s->view), width, height);
  gtk_window_resize(GTK_WINDOW(s->window), width, height);
  return {};
}

util::Result<void> GtkWindowBackend::center() {
  auto s = MAVREN_TRY(live());
  center_on_monitor(*s);
  return {};
}

util::Result<void> GtkWindowBackend::set_zoom(double factor) {
  auto s = MAVREN_TRY(live());
  if (!usable(factor)) return util::fail("invalid zoom factor");
  webkit_web_view_set_zoom_level(s->view, factor);
  return {};
}

util::Result<void> GtkWindowBackend::navigate(const std::string& url) {
  auto s = MAVREN_TRY(live());
  // The core checked the URL (navigable_url).
  webkit_web_view_load_uri(s->view, url.c_str());
  return {};
}

util::Result<void> GtkWindowBackend::eval(const std::string& script) {
  auto s = MAVREN_TRY(live());
  // The length is passed, so the text needs no terminator. With no callback, success means only
  // that the script was handed over; its result and errors are not reported.
  webkit_web_view_evaluate_javascript(s->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

util::Result<void> GtkWindowBackend::deliver_event(const std::string& delivery_json) {
  auto s = MAVREN_TRY(live());
  if (!deliver_to_page(*s, delivery_json)) return util::fail("the event is not UTF-8 text");
  return {};
}

util::Result<std::string> GtkWindowBackend::url() {
  auto s = MAVREN_TRY(live());
  const char* uri = webkit_web_view_get_uri(s->view);
  // WebKit gives null before anything was loaded, which becomes an empty string.
  return std::string(uri ? uri : "");
}

util::Result<std::vector<Cookie>> GtkWindowBackend::cookies_for_url(const std::string& url) {
  auto s = MAVREN_TRY(live());
  if (!valid_url(url)) return util::fail("invalid URL");
  return read_cookies(s->view, url);
}

util::Result<void> GtkWindowBackend::delete_cookie(const Cookie& cookie) {
  auto s = MAVREN_TRY(live());
  return remove_cookie(s->view, cookie);
}

util::Result<bool> GtkWindowBackend::is_visible() {
  auto s = MAVREN_TRY(live());
  // The widget's own flag: a minimised window still counts as visible.
  return static_cast<bool>(gtk_widget_get_visible(s->window));
}

util::Result<bool> GtkWindowBackend::is_minimized() {
  auto s = MAVREN_TRY(live());
  // As last reported by the window manager, so it can lag behind a minimize() just made.
  return s->minimized;
}

}  // namespace framework::gtk
