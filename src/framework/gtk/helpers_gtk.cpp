// Small GLib helpers of the gtk backend: URL checks, waiting on the main
// context, icons as pixbufs.
#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

std::string strip_fragment(const std::string& uri) {
  const auto hash = uri.find('#');
  return hash == std::string::npos ? uri : uri.substr(0, hash);
}

bool valid_url(const std::string& url) {
  if (url.empty() || !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  // Scripts go through eval(); a navigation never runs one in the current page.
  char* scheme = g_uri_parse_scheme(url.c_str());
  const bool script = scheme && g_ascii_strcasecmp(scheme, "javascript") == 0;
  g_free(scheme);
  return !script;
}

bool iterate_until(const std::function<bool()>& done, int timeout_ms) {
  bool expired = false;
  // The timeout source only wakes the blocking iteration below at the deadline.
  const guint timer = g_timeout_add_full(
      G_PRIORITY_HIGH, static_cast<guint>(timeout_ms),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

GdkPixbuf* pixbuf_from_icon(const Icon& icon) {
  constexpr uint32_t kMaxSide = 4096;
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide) return nullptr;
  const size_t stride = static_cast<size_t>(icon.width) * 4;
  if (icon.rgba.size() != stride * icon.height) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace framework::gtk
