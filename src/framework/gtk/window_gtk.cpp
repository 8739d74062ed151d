// Building a window and its web view, and turning GTK's window signals into
// the core's window events.
#include "framework/gtk/window_gtk.h"

#include <cmath>

#include "framework/gtk/gpu_gtk.h"

namespace framework::gtk {

namespace {

// Creates a toplevel GTK window around one WebKit web view and reports what happens to it to the
// core through the window's hooks. create_gtk_window fills a shared WindowState, hangs it on both
// widgets under this quark, connects the signal handlers to it, and only then loads the URL. The
// handlers keep that state current (last size, fullscreen, minimised, last button press) and send
// events on through emit. Once on_destroy has run, the widget pointers in the state are null,
// which is how code still holding the state learns that the window is gone.
GQuark window_quark() {
  static const GQuark quark = g_quark_from_static_string("mavren-window-state");
  return quark;
}

// Without a hook the event is dropped. The hook runs before this returns and may change the state,
// so a handler that goes on afterwards has to look at s.window again.
void emit(WindowState& s, const WindowEvent& event) {
  if (s.hooks.on_event) guarded("window event", [&] { s.hooks.on_event(event); });
}

// GTK counts in logical pixels: 800 by 600 at scale factor 2 gives 1600 by 1200. Negative sizes
// become 0 before the cast, as they would wrap to huge unsigned values.
PhysicalSize physical_inner(GtkWidget* window) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  const int scale = gtk_widget_get_scale_factor(window);
  return {static_cast<uint32_t>(std::max(width, 0) * scale),
          static_cast<uint32_t>(std::max(height, 0) * scale)};
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto& s = owned<WindowState>(data);
  const int scale = gtk_widget_get_scale_factor(widget);
  const PhysicalSize size{static_cast<uint32_t>(std::max(event->width, 0) * scale),
                          static_cast<uint32_t>(std::max(event->height, 0) * scale)};
  // Configure events also come when the window only moves; comparing with the last size keeps
  // those from being reported as a resize.
  if (size != s.last_size) {
    s.last_size = size;
    WindowEvent resized;
    resized.kind = WindowEventKind::Resized;
    resized.size = size;
    emit(s, resized);
  }
  // FALSE lets GTK's own handler run too, which it needs to lay out the window at its new size.
  return FALSE;
}

void on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto& s = owned<WindowState>(data);
  if (!s.window) return;
  WindowEvent changed;
  changed.kind = WindowEventKind::ScaleFactorChanged;
  changed.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  emit(s, changed);
  // The logical size stays, so no configure event tells of the new physical one.
  const PhysicalSize size = physical_inner(GTK_WIDGET(object));
  // The hook called by emit may have destroyed the window, hence the second check. Storing the
  // size keeps a later configure event with the same size from reporting it twice.
  if (s.window && size != s.last_size) {
    s.last_size = size;
    WindowEvent resized;
    resized.kind = WindowEventKind::Resized;
    resized.size = size;
    emit(s, resized);
  }
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto& s = owned<WindowState>(data);
  s.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A pending request is dropped once the window has reached the state asked for. A change to the
  // opposite state leaves it pending, and is_fullscreen goes on answering with it.
  if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && s.fullscreen_requested == s.fullscreen)
    s.fullscreen_requested.reset();
  s.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // GTK 3 cannot take the maximise button away; undo what the window manager did.
  if (!s.config.maximizable && (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) &&
      (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED))
    gtk_window_unmaximize(GTK_WINDOW(widget));
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& s = owned<WindowState>(data);
  WindowEvent request;
  request.kind = WindowEventKind::CloseRequested;
  emit(s, request);
  // TRUE stops GTK's default action, which would destroy the window; FALSE lets it go on to
  // on_destroy. The flag is read straight after emit, so the hook has to decide before it returns.
  return *request.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& s = owned<WindowState>(data);
  // GTK may emit "destroy" more than once for a widget; the core hears of it once.
  if (!s.window) return;
  // The page id has to be read while the view is still at hand, so this comes before the pointers
  // are cleared.
  if (s.view) s.shared->page_apis.erase(webkit_web_view_get_page_id(s.view));
  s.window = nullptr;
  s.view = nullptr;
  s.last_press.reset();
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  // Sent last, so that a hook which calls back into the window already finds it gone.
  emit(s, destroyed);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  WindowEvent focused;
  focused.kind = WindowEventKind::Focused;
  emit(owned<WindowState>(data), focused);
  return FALSE;
}

// Remembers the press for start_dragging, in whole root-window coordinates. The extra double and
// triple click events have other types and do not replace it.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& s = owned<WindowState>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    s.last_press = WindowState::Press{event->button, static_cast<gint>(std::lround(event->x_root)),
                                      static_cast<gint>(std::lround(event->y_root)), event->time};
  }
  return FALSE;  // the page still gets its click
}

// Rounds to the nearest whole pixel and never goes below 1: 800.6 gives 801, 0.2 gives 1.
int logical(double value) {
  return static_cast<int>(std::lround(std::max(value, 1.0)));
}

// WebKit opens a connection to a clicked link's host while the navigation
// hook is still deciding; a link the hook refuses must reach nobody.
void disable_link_preconnect(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    // Looked up by name; where WebKit has no feature of this name, the loop changes nothing.
    if (g_strcmp0(webkit_feature_get_identifier(feature), "LinkPreconnect") == 0)
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The caller owns the returned reference and has to release it.
WebKitSettings* make_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  disable_link_preconnect(settings);
  // No window is ever created (see on_create), but window.open() must reach
  // the navigation hook even without a click, as a link assigned to location does.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // A page brought back from the back-forward cache would keep the key of a
  // document that is no longer current (and be refused); load it anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!gpu_compositing_wanted())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace

// The object gets its own heap-allocated reference, deleted with the object or when another state
// is attached, so the state lives at least as long as the widget.
void attach_window(GObject* object, const WindowRef& state) {
  g_object_set_qdata_full(object, window_quark(), new WindowRef(state),
                          [](gpointer p) { delete static_cast<WindowRef*>(p); });
}

// Finds the state from a bare view, as in a WebKit callback. Null for a null view or one that
// attach_window was never called on; otherwise the caller shares ownership.
WindowRef window_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* ref = static_cast<WindowRef*>(g_object_get_qdata(G_OBJECT(view), window_quark()));
  return ref ? *ref : nullptr;
}

util::Result<std::shared_ptr<WindowBackend>> create_gtk_window(const std::shared_ptr<Shared>& shared,
                                                               const WindowConfig& config,
                                                               const std::string& url, WindowHooks hooks) {
  // Both checks come before any widget exists, so a refusal leaves nothing to clean up.
  if (!shared->on_main_thread()) return util::fail("windows can only be created on the main thread");
  if (!valid_url(url)) return util::fail("invalid URL");

  auto state = std::make_shared<WindowState>();
  state->shared = shared;
  state->hooks = std::move(hooks);
  state->config = config;

  WebKitSettings* settings = make_settings();
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shared->context, "settings", settings,
                              "is-ephemeral", config.incognito ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the settings by now.
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  // Plain pointers: GTK owns the toplevel and the window its view, so on_destroy must clear both.
  state->window = window;
  state->view = WEBKIT_WEB_VIEW(view);
  attach_window(G_OBJECT(window), state);
  attach_window(G_OBJECT(view), state);

  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_default_size(win, logical(config.width), logical(config.height));
  if (config.min_width || config.min_height) {
    GdkGeometry geometry{};
    // A side without a minimum gets 1, as the hint covers both: a min_width of 400 alone gives 400
    // by 1.
    geometry.min_width = config.min_width ? logical(*config.min_width) : 1;
    geometry.min_height = config.min_height ? logical(*config.min_height) : 1;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, config.resizable);
  // A window that cannot be resized takes its natural size, not the default
  // size; the web view's size request holds it at the configured one.
  if (!config.resizable) gtk_widget_set_size_request(view, logical(config.width), logical(config.height));
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  if (shared->window_icon) gtk_window_set_icon(win, shared->window_icon);

  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  // Connected before the load and the first show, so that no early event or navigation is missed.
  connect_owned(window, "configure-event", G_CALLBACK(on_configure), state);
  connect_owned(window, "notify::scale-factor", G_CALLBACK(on_scale_factor), state);
  connect_owned(window, "window-state-event", G_CALLBACK(on_window_state), state);
  connect_owned(window, "delete-event", G_CALLBACK(on_delete), state);
  connect_owned(window, "destroy", G_CALLBACK(on_destroy), state);
  connect_owned(window, "focus-in-event", G_CALLBACK(on_focus_in), state);
  connect_owned(view, "button-press-event", G_CALLBACK(on_button_press), state);
  connect_origin_tracking(state);
  connect_navigation(state);

  // The window is not realised yet, so this works with its size before showing and the primary
  // monitor.
  if (config.center) center_on_monitor(*state);
  if (config.fullscreen) gtk_window_fullscreen(win);
  register_page_api(*state);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  // A window configured as hidden still loads its page; show() brings it up later.
  if (config.visible) gtk_widget_show(window);
  return std::make_shared<GtkWindowBackend>(state);
}

}  // namespace framework::gtk
