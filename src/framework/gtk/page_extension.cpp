// The page bridge's half inside each web process, a WebKit web-process
// extension loaded from the folder beside the launcher. Each new top document
// of one of our web views gets the page API with a key of its own, made here
// before any of the document's scripts run; the window process learns the key
// from a message sent on the connection that also carried the document's
// commit, so it can never bind a key to the wrong document. Links WebKit's
// web-extension library only.
#include <jsc/jsc.h>
#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <map>
#include <string>

namespace {

// What the window process hands every web process it starts:
// (marker, {page id: page API}), the marker standing where a document's key goes.
constexpr const char* kSetupType = "(sa{ts})";
constexpr const char* kDocumentMessage = "mavren.document";

struct Setup {
  std::string marker;
  std::map<guint64, std::string> scripts;
};

bool fresh_key(std::string& key) {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  key.clear();
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return true;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const auto& setup = *static_cast<const Setup*>(data);
  std::string script, key;
  if (auto it = setup.scripts.find(webkit_web_page_get_id(page)); it == setup.scripts.end())
    g_warning("mavren page extension: web page %" G_GUINT64_FORMAT " is none of ours",
              webkit_web_page_get_id(page));
  else
    script = it->second;
  const size_t at = setup.marker.empty() ? std::string::npos : script.find(setup.marker);
  if (at != std::string::npos && fresh_key(key)) script.replace(at, setup.marker.size(), key);
  // Sent for every top document (an empty key: none), and before the page API
  // can make a call, so the window process holds the key of the document it
  // has just committed before that document's first call arrives.
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kDocumentMessage, g_variant_new("(s)", key.c_str())), nullptr, nullptr,
      nullptr);
  if (key.empty()) return;

  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* placed = jsc_context_evaluate(js, script.data(), static_cast<gssize>(script.size()));
  if (JSCException* e = jsc_context_get_exception(js)) {
    g_warning("mavren page extension: the page API failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(js);
  }
  if (placed) g_object_unref(placed);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* data) {
  auto* variant = const_cast<GVariant*>(data);
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE(kSetupType))) {
    g_warning("mavren page extension: no set-up from the window process; no page gets the bridge");
    return;
  }
  // Lives as long as the web process.
  auto* setup = new Setup;
  const gchar* marker = nullptr;
  GVariantIter* scripts = nullptr;
  g_variant_get(variant, "(&sa{ts})", &marker, &scripts);
  setup->marker = marker;
  guint64 id = 0;
  const gchar* script = nullptr;
  while (g_variant_iter_next(scripts, "{t&s}", &id, &script)) setup->scripts[id] = script;
  g_variant_iter_free(scripts);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), setup);
}
