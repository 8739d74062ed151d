// The page bridge's half inside each web process, a WebKit web-process
// extension loaded from the folder beside the launcher. Each new top document
// of one of our web views gets the page API with a key of its own, made here
// before any of the document's scripts run; the window process learns the key
// from a message sent on the connection that also carried the document's
// commit, so it can never bind a key to the wrong document. The page's calls
// and the launcher's events travel as user messages, so the window process
// never runs or reads JavaScript. Links WebKit's web-extension library only.
#include <jsc/jsc.h>
#include <sys/random.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "framework/gtk/page_bridge_wire.h"

namespace {

using namespace framework::gtk::wire;

// The document's delivery function, kept on its WebKitWebPage.
constexpr const char* kDeliverKey = "mavren-deliver";

struct Setup {
  std::string marker;
  guint64 max_call_bytes = 0;
  std::map<guint64, std::string> scripts;
};

// One document's send function: its page and the set-up.
struct Sender {
  WebKitWebPage* page;  // weak: cleared when the page goes
  const Setup* setup;
};

bool fresh_key(std::string& key) {
  unsigned char bytes[kKeyChars / 2];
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

void settle(JSCValue* resolve, const char* json) {
  JSCValue* done = jsc_value_function_call(resolve, G_TYPE_STRING, json, G_TYPE_NONE);
  if (done) g_object_unref(done);
  JSCContext* js = jsc_value_get_context(resolve);
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* resolve = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
    const char* json = nullptr;
    g_variant_get(params, "(&s)", &json);
    settle(resolve, json);
  } else {
    settle(resolve, kDropped);
  }
  if (reply) g_object_unref(reply);
  g_clear_error(&error);
  g_object_unref(resolve);
}

// send(text, resolve): hands one call to the window process; resolve gets
// the answer's JSON text, whatever happens to the call.
void send_call(JSCValue* text, JSCValue* resolve, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  if (!jsc_value_is_function(resolve)) return;
  if (!jsc_value_is_string(text)) return settle(resolve, kNotText);
  if (!sender->page) return settle(resolve, kDropped);
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The window process checks the same again: this side is the page's.
  const bool fits = size <= sender->setup->max_call_bytes && chars && memchr(chars, 0, size) == nullptr &&
                    g_utf8_validate(chars, static_cast<gssize>(size), nullptr);
  if (!fits) {
    g_bytes_unref(bytes);
    return settle(resolve, kTooLarge);
  }
  const std::string copy(chars, size);  // GVariant wants it NUL-terminated
  g_bytes_unref(bytes);
  GVariant* params = g_variant_new("(s)", copy.c_str());
  webkit_web_page_send_message_to_view(sender->page, webkit_user_message_new(kCallMessage, params), nullptr,
                                       on_reply, g_object_ref(resolve));
}

void free_sender(gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  if (sender->page)
    g_object_remove_weak_pointer(G_OBJECT(sender->page), reinterpret_cast<gpointer*>(&sender->page));
  delete sender;
}

// Places the page API into the document's fresh window with `key`; keeps its
// delivery function for the launcher's events.
void place_page_api(const Setup& setup, WebKitWebPage* page, WebKitFrame* frame, WebKitScriptWorld* world,
                    const std::string& script) {
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* api = jsc_context_evaluate(js, script.data(), static_cast<gssize>(script.size()));
  if (api && jsc_value_is_function(api)) {
    auto* sender = new Sender{page, &setup};
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&sender->page));
    JSCValue* send = jsc_value_new_function(js, nullptr, G_CALLBACK(send_call), sender, free_sender,
                                            G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* deliver = jsc_value_function_call(api, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    g_object_unref(send);
    if (deliver && jsc_value_is_function(deliver))
      g_object_set_data_full(G_OBJECT(page), kDeliverKey, g_object_ref(deliver), g_object_unref);
    if (deliver) g_object_unref(deliver);
  }
  if (JSCException* e = jsc_context_get_exception(js)) {
    g_warning("mavren page extension: the page API failed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(js);
  }
  if (api) g_object_unref(api);
  g_object_unref(js);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer data) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const auto& setup = *static_cast<const Setup*>(data);
  // The last document's events end with it.
  g_object_set_data(G_OBJECT(page), kDeliverKey, nullptr);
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
  if (!key.empty()) place_page_api(setup, page, frame, world, script);
}

// One event for the current document's listeners: (delivery JSON).
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kDeliverMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  auto* deliver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), kDeliverKey));
  if (!deliver || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return TRUE;
  const char* json = nullptr;
  g_variant_get(params, "(&s)", &json);
  JSCContext* js = jsc_value_get_context(deliver);
  JSCValue* event = jsc_value_new_from_json(js, json);
  if (event) {
    JSCValue* done = jsc_value_function_call(deliver, JSC_TYPE_VALUE, event, G_TYPE_NONE);
    if (done) g_object_unref(done);
    g_object_unref(event);
  }
  if (jsc_context_get_exception(js)) jsc_context_clear_exception(js);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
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
  g_variant_get(variant, "(&sta{ts})", &marker, &setup->max_call_bytes, &scripts);
  setup->marker = marker;
  guint64 id = 0;
  const gchar* script = nullptr;
  while (g_variant_iter_next(scripts, "{t&s}", &id, &script)) setup->scripts[id] = script;
  g_variant_iter_free(scripts);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), setup);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
