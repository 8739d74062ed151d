// The page bridge: the init script in every top frame, the "mavren" script
// message handler whose promise we answer later, and where each page came
// from.
#include <atomic>

#include "framework/gtk/gtk_shared.h"
#include "framework/page_message.h"

namespace framework::gtk {

namespace {

constexpr const char* kHandlerName = "mavren";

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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& s = owned<WindowState>(data);
  // Local only when our scheme handler itself answered the committed main
  // document into this very web view; the address alone proves nothing.
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  const char* uri = main ? webkit_web_resource_get_uri(main) : nullptr;
  s.local = uri && s.served.contains(strip_fragment(uri));
  if (s.hooks.on_page_committed) guarded("page committed", s.hooks.on_page_committed);
}

}  // namespace

bool install_bridge(const WindowRef& state, WebKitUserContentManager* manager) {
  const std::string& source = state->shared->init_script;
  if (!source.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr))
    return false;
  connect_owned(manager, "script-message-with-reply-received::mavren", G_CALLBACK(on_script_message), state);
  return true;
}

void connect_origin_tracking(const WindowRef& state) {
  connect_owned(state->view, "load-changed", G_CALLBACK(on_load_changed), state);
}

}  // namespace framework::gtk
