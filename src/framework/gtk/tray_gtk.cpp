// The tray icon as an Ayatana AppIndicator (StatusNotifierItem). The
// protocol gives the application no left click: the host opens the menu
// instead. Its middle click ("secondary activate") is the one click we get,
// and it reaches the core as a left click so the window can still be raised
// from the icon. Whether the icon can be seen at all depends on a
// StatusNotifierWatcher with a host on the session bus (tray_host_present).
#include <libayatana-appindicator/app-indicator.h>

#include "framework/gtk/backend_gtk.h"

namespace framework::gtk {

struct TrayState {
  TrayHooks hooks;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;

  TrayState() = default;
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
  ~TrayState() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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
  const std::string folder = std::string(g_get_user_runtime_dir()) + "/" +
                             (shared.identifier.empty() ? std::string("mavren") : shared.identifier) +
                             "/tray";
  const std::string stem = file_stem_for(id);
  MAVREN_TRY(write_icon(icon, folder, stem));

  auto tray = std::make_shared<TrayState>();
  tray->hooks = std::move(hooks);
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(on_item_activate), new MenuItemTarget{tray, item.id},
        [](gpointer p, GClosure*) { delete static_cast<MenuItemTarget*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), entry);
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
  gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), hidden);
  g_signal_connect_data(
      secondary, "activate", G_CALLBACK(on_secondary_activate), new std::weak_ptr<TrayState>(tray),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<TrayState>*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(tray->menu);

  tray->indicator = app_indicator_new_with_path(id.c_str(), stem.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!tray->indicator) return util::fail("the tray icon could not be created");
  app_indicator_set_title(tray->indicator, tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_secondary_activate_target(tray->indicator, secondary);
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace framework::gtk
