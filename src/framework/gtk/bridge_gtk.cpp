// The page bridge's window side: the page extension's set-up, each top
// document's key as its web process reports it, the "mavren" script message
// handler whose promise we answer later, and where each page came from.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "framework/gtk/gtk_shared.h"
#include "framework/page_api.h"
#include "framework/page_message.h"
#include "platform/paths.h"
#include "util/log_sink.h"

namespace framework::gtk {

namespace {

constexpr const char* kHandlerName = "mavren";
// Where the page extension is looked for: a folder of its own beside the
// program (WebKit loads every module of the folder it is given).
constexpr const char* kPageExtensionDir = "webkit-extensions";
constexpr const char* kPageExtensionModule = "libmavren-page-extension.so";
constexpr const char* kDocumentMessage = "mavren.document";
constexpr size_t kKeyChars = 64;

// Answers in the page API's own shape, so its promise rejects with the text.
constexpr const char* kDropped = R"({"err":"The launcher did not answer."})";
constexpr const char* kClosing = R"({"err":"The window is closing."})";
constexpr const char* kNotText = R"({"err":"A bridge message must be a string."})";
constexpr const char* kTooLarge = R"({"err":"invalid IPC message"})";

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json) {
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
}

// The pending answer to one postMessage() promise. Answered at most once; if
// it is dropped unanswered the page gets an error rather than a promise that
// never settles. WebKit objects are only touched on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main_thread)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_thread_(main_thread) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (reply_) hand_over(kDropped);
  }

  void answer(const std::string& json) {
    if (answered_.exchange(true)) return;
    hand_over(json);
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string json;
  };

  static void complete(Job& job) {
    answer_now(job.reply, job.context, job.json);
    webkit_script_message_reply_unref(job.reply);
    g_object_unref(job.context);
  }

  void hand_over(std::string json) {
    auto* job = new Job{reply_, context_, std::move(json)};
    reply_ = nullptr;
    context_ = nullptr;
    if (std::this_thread::get_id() == main_thread_) {
      complete(*job);
      delete job;
      return;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          complete(*static_cast<Job*>(p));
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_thread_;
  std::atomic<bool> answered_{false};
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& s = owned<WindowState>(data);
  JSCContext* context = jsc_value_get_context(value);
  if (!s.view || !s.hooks.on_page_message) {
    answer_now(reply, context, kClosing);
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer_now(reply, context, kNotText);
    return TRUE;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size > kMaxPageMessageBytes) {  // refused before it is copied again
    g_bytes_unref(bytes);
    answer_now(reply, context, kTooLarge);
    return TRUE;
  }
  PageMessage message;
  message.text.assign(text ? text : "", size);
  g_bytes_unref(bytes);

  const char* uri = webkit_web_view_get_uri(s.view);
  message.origin.local = s.local;
  message.origin.url = uri ? uri : "";
  auto pending = std::make_shared<PendingReply>(reply, context, s.shared->main_thread);
  message.reply = [pending](const std::string& json) { pending->answer(json); };
  guarded("page message", [&] { s.hooks.on_page_message(std::move(message)); });
  return TRUE;
}

// The web process's word on the document it has just begun: its key, or
// none. It follows that document's commit on the same connection, so one
// that comes with no commit waiting for it belongs to no current document.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& s = owned<WindowState>(data);
  if (g_strcmp0(webkit_user_message_get_name(message), kDocumentMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return TRUE;
  const char* key = nullptr;
  g_variant_get(params, "(&s)", &key);
  const size_t size = strlen(key);
  const bool well_formed =
      size == 0 ||
      (size == kKeyChars && std::all_of(key, key + size, [](char c) { return g_ascii_isxdigit(c); }));
  if (!well_formed) {
    g_warning("page bridge: a malformed document key was refused");
    return TRUE;
  }
  if (!s.awaiting_key) return TRUE;  // a document that is no longer the current one
  s.awaiting_key = false;
  const std::string text(key, size);
  if (s.hooks.on_document_key) guarded("document key", [&] { s.hooks.on_document_key(text); });
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& s = owned<WindowState>(data);
  // Local only when our scheme handler itself answered the committed main
  // document into this very web view; the address alone proves nothing.
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* uri = main ? webkit_web_resource_get_uri(main) : nullptr;
  s.local = uri && s.served.contains(strip_fragment(uri));
  s.awaiting_key = true;
  const std::string committed = uri ? uri : "";
  if (s.hooks.on_page_committed) guarded("page committed", [&] { s.hooks.on_page_committed(committed); });
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
  auto shared = static_cast<std::weak_ptr<Shared>*>(data)->lock();
  if (!shared) return;
  GVariantBuilder apis;
  g_variant_builder_init(&apis, G_VARIANT_TYPE("a{ts}"));
  for (const auto& [id, source] : shared->page_apis) g_variant_builder_add(&apis, "{ts}", id, source.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new("(sa{ts})", kDocumentKeyMarker, &apis));
}

}  // namespace

bool set_up_page_extension(const std::shared_ptr<Shared>& shared) {
  auto exe = platform::executable_path();
  if (!exe) {
    util::log_line(util::LogLevel::error, "page bridge: " + exe.error().message);
    return false;
  }
  const std::string dir = (exe->parent_path() / kPageExtensionDir).string();
  const std::string module = dir + "/" + kPageExtensionModule;
  if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR)) {
    util::log_line(util::LogLevel::error, "page bridge: the web-process module " + module +
                                              " is missing; no page can call the launcher");
    return false;
  }
  webkit_web_context_set_web_extensions_directory(shared->context, dir.c_str());
  g_signal_connect_data(
      shared->context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions),
      new std::weak_ptr<Shared>(shared),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Shared>*>(p); }, GConnectFlags(0));
  return true;
}

void register_page_api(WindowState& s) {
  if (!s.view || !s.shared->page_extension) return;
  std::string source;
  if (s.hooks.page_api) guarded("page API", [&] { source = s.hooks.page_api(); });
  s.shared->page_apis[webkit_web_view_get_page_id(s.view)] = std::move(source);
}

bool install_bridge(const WindowRef& state, WebKitUserContentManager* manager) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr))
    return false;
  connect_owned(manager, "script-message-with-reply-received::mavren", G_CALLBACK(on_script_message), state);
  return true;
}

void connect_origin_tracking(const WindowRef& state) {
  connect_owned(state->view, "load-changed", G_CALLBACK(on_load_changed), state);
  connect_owned(state->view, "user-message-received", G_CALLBACK(on_user_message), state);
}

}  // namespace framework::gtk
