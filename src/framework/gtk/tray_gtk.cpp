// The tray icon as an Ayatana AppIndicator (StatusNotifierItem). The
// protocol gives the application no left click: the host opens the menu
// instead. Its middle click ("secondary activate") is the one click we get,
// and it reaches the core as a left click so the window can still be raised
// from the icon. Whether the icon can be seen at all depends on a
// StatusNotifierWatcher with a host on the session bus (tray_host_present).
//
// The indicator can end up never registering with a watcher that is there:
// it looks up the watcher's name and connects to the bus as two separate
// asynchronous steps, and when the lookup answers before the connection is
// ready it never asks the watcher at all; a watcher that refuses the
// registration leaves it fallen back the same way. Either way it only tries
// again when the name changes owner. So we watch the name too, and while a
// watcher is there and the icon has not registered after a few seconds, the
// indicator is made anew.
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "framework/gtk/backend_gtk.h"
#include "util/log_sink.h"

namespace framework::gtk {

struct TrayState {
  TrayHooks hooks;
  std::string id;
  std::string tooltip;
  std::string folder;  // where the icon file is
  std::string stem;    // the icon file's name without .png
  std::vector<TrayMenuItem> items;
  std::weak_ptr<TrayState> self;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  bool registered = false;  // as the indicator last said (connection-changed)
  guint name_watch = 0;
  guint check = 0;  // looks whether the icon registered; armed only while a watcher is there
  int remade = 0;   // indicators made anew for this watcher

  TrayState() = default;
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
  ~TrayState();
};

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// A watcher answers a registration within milliseconds; the waits double.
constexpr guint kFirstCheckMs = 3000;
constexpr int kMaxRemade = 5;

struct MenuItemTarget {
  std::weak_ptr<TrayState> tray;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* target = static_cast<MenuItemTarget*>(data);
  auto tray = target->tray.lock();
  if (tray && tray->hooks.on_menu) guarded("tray menu", [&] { tray->hooks.on_menu(target->id); });
}

void on_secondary_activate(GtkMenuItem*, gpointer data) {
  auto tray = static_cast<std::weak_ptr<TrayState>*>(data)->lock();
  if (!tray || !tray->hooks.on_icon) return;
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = MouseButton::Left;
  event.state = MouseButtonState::Up;
  guarded("tray icon", [&] { tray->hooks.on_icon(event); });
}

std::string file_stem_for(const std::string& id) {
  std::string stem = "tray-";
  for (char c : id) stem += g_ascii_isalnum(c) || c == '-' || c == '_' ? c : '_';
  return stem;
}

// Writes the icon as <folder>/<stem>.png, whole or not at all.
util::Result<void> write_icon(const Icon& icon, const std::string& folder, const std::string& stem) {
  GdkPixbuf* pixbuf = pixbuf_from_icon(icon);
  if (!pixbuf) return util::fail("the tray icon image is not valid");
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return util::fail("the tray icon image could not be written");
  const std::string path = folder + "/" + stem + ".png";
  // g_file_set_contents writes beside the target and renames it into place.
  const bool written = g_mkdir_with_parents(folder.c_str(), 0700) == 0 &&
                       g_file_set_contents(path.c_str(), png, static_cast<gssize>(size), nullptr);
  g_free(png);
  if (!written) return util::fail("the tray icon image could not be written");
  return {};
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* tray = static_cast<TrayState*>(data);
  if (connected && !tray->registered)
    util::log_line(util::LogLevel::info, "the tray icon registered with the tray host");
  tray->registered = connected;
}

// Builds the menu and the indicator that shows it; false when the indicator
// could not be made.
bool build_indicator(TrayState& tray) {
  tray.menu = gtk_menu_new();
  g_object_ref_sink(tray.menu);
  for (const auto& item : tray.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(on_item_activate), new MenuItemTarget{tray.self, item.id},
        [](gpointer p, GClosure*) { delete static_cast<MenuItemTarget*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), entry);
  }
  // AppIndicator only activates a visible item inside its menu on a middle
  // click. This one sits in the submenu of an item that is never shown, so it
  // qualifies without appearing in the menu the user sees.
  GtkWidget* hidden = gtk_menu_item_new_with_label("");
  gtk_widget_set_no_show_all(hidden, TRUE);
  GtkWidget* submenu = gtk_menu_new();
  GtkWidget* secondary = gtk_menu_item_new_with_label("");
  gtk_menu_shell_append(GTK_MENU_SHELL(submenu), secondary);
  gtk_widget_show(secondary);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(hidden), submenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), hidden);
  g_signal_connect_data(
      secondary, "activate", G_CALLBACK(on_secondary_activate), new std::weak_ptr<TrayState>(tray.self),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<TrayState>*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(tray.menu);

  tray.indicator = app_indicator_new_with_path(
      tray.id.c_str(), tray.stem.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray.folder.c_str());
  if (!tray.indicator) return false;
  g_signal_connect(tray.indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
  app_indicator_set_title(tray.indicator, tray.tooltip.c_str());
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  app_indicator_set_secondary_activate_target(tray.indicator, secondary);
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

void drop_indicator(TrayState& tray) {
  if (tray.indicator) {
    g_signal_handlers_disconnect_by_data(tray.indicator, &tray);
    // A failed start can leave a reference of the indicator's own behind, so
    // the last unref would not take its objects off the bus and the new
    // indicator could not put its own at the same paths: dispose is run by
    // hand. The menu server goes first, as a second dispose (by that last
    // unref) would release it again.
    g_object_set(tray.indicator, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(tray.indicator));
    g_object_unref(tray.indicator);
    tray.indicator = nullptr;
  }
  if (tray.menu) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
    tray.menu = nullptr;
  }
  tray.registered = false;
}

void arm_check(TrayState& tray);

gboolean on_check(gpointer data) {
  auto* tray = static_cast<TrayState*>(data);
  tray->check = 0;
  if (tray->registered) return G_SOURCE_REMOVE;
  if (tray->remade >= kMaxRemade) {
    util::log_line(
        util::LogLevel::warn,
        fmt::format("the tray icon did not register with the tray host in {} tries; it tries again "
                    "when the tray host restarts",
                    kMaxRemade + 1));
    return G_SOURCE_REMOVE;
  }
  util::log_line(util::LogLevel::warn,
                 fmt::format("the tray icon had not registered with the tray host after {} s; making it anew",
                             (kFirstCheckMs << tray->remade) / 1000));
  ++tray->remade;
  drop_indicator(*tray);
  if (!build_indicator(*tray)) {
    util::log_line(util::LogLevel::error, "the tray icon could not be made anew");
    return G_SOURCE_REMOVE;
  }
  arm_check(*tray);
  return G_SOURCE_REMOVE;
}

void arm_check(TrayState& tray) {
  if (tray.check == 0) tray.check = g_timeout_add(kFirstCheckMs << tray.remade, on_check, &tray);
}

void disarm_check(TrayState& tray) {
  if (tray.check) g_source_remove(tray.check);
  tray.check = 0;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* tray = static_cast<TrayState*>(data);
  tray->remade = 0;
  arm_check(*tray);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  disarm_check(*static_cast<TrayState*>(data));
}

}  // namespace

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  constexpr int kTimeoutMs = 1000;
  bool present = false;
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    present = has;
  }
  if (present) {
    // A watcher with no host registered shows nothing either; one that cannot
    // say is taken at its word of being there.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
        present = g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

util::Result<std::shared_ptr<TrayState>> make_tray(const Shared& shared, const std::string& id,
                                                   const std::string& tooltip, const Icon& icon,
                                                   const std::vector<TrayMenuItem>& items, TrayHooks hooks) {
  if (id.empty()) return util::fail("the tray icon needs an id");
  auto tray = std::make_shared<TrayState>();
  tray->self = tray;
  tray->hooks = std::move(hooks);
  tray->id = id;
  tray->tooltip = tooltip;
  tray->items = items;
  tray->folder = std::string(g_get_user_runtime_dir()) + "/" +
                 (shared.identifier.empty() ? std::string("mavren") : shared.identifier) + "/tray";
  tray->stem = file_stem_for(id);
  MAVREN_TRY(write_icon(icon, tray->folder, tray->stem));
  if (!build_indicator(*tray)) return util::fail("the tray icon could not be created");
  tray->name_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                      on_watcher_appeared, on_watcher_vanished, tray.get(), nullptr);
  return tray;
}

TrayState::~TrayState() {
  disarm_check(*this);
  if (name_watch) g_bus_unwatch_name(name_watch);
  drop_indicator(*this);
}

}  // namespace framework::gtk
