// Toasts as desktop notifications (libnotify over D-Bus).
#include <libnotify/notify.h>

#include "framework/gtk/backend_gtk.h"

namespace framework::gtk {

// Shows one desktop notification through libnotify, which it starts on first use, and turns a
// failure into an error result.
util::Result<void> send_toast(const ToastRequest& toast, const std::string& fallback_app_id,
                              bool& initialised) {
  if (!initialised) {
    const std::string& app = toast.app_id.empty() ? fallback_app_id : toast.app_id;
    if (!notify_init(app.empty() ? "mavren" : app.c_str()))
      return util::fail("notifications are not available");
    // Set only after success, so a failed start is tried again with the next toast. The app name
    // given here then stays for later toasts.
    initialised = true;
  }
  NotifyNotification* notification = notify_notification_new(
      toast.title.c_str(), toast.body.c_str(), toast.icon_path ? toast.icon_path->c_str() : nullptr);
  notify_notification_set_timeout(notification, NOTIFY_EXPIRES_DEFAULT);
  notify_notification_set_hint(notification, "sound-name", g_variant_new_string("message-new-instant"));
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error);
  // Drops only our own reference; the desktop goes on showing the toast.
  g_object_unref(notification);
  if (!shown) {
    // Copied, because the text belongs to the error freed next.
    std::string message = error && error->message ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return util::fail(std::move(message));
  }
  return {};
}

}  // namespace framework::gtk
