// The page bridge's window side: the page extension's set-up, each top
// document's key as its web process reports it, the page's calls (user
// messages from the extension, answered later) and the launcher's events to
// the page, and where each page came from. No JavaScript value is ever made
// here: WebKit would start a JavaScript VM in this process for it.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "framework/gtk/gtk_shared.h"
#include "framework/gtk/page_bridge_wire.h"
#include "framework/page_api.h"
#include "framework/page_message.h"
#include "platform/paths.h"
#include "util/log_sink.h"

namespace framework::gtk {

namespace {

// Where the page extension is looked for: a folder of its own beside the
// program (WebKit loads every module of the folder it is given).
constexpr const char* kPageExtensionDir = "webkit-extensions";
constexpr const char* kPageExtensionModule = "libmavren-page-extension.so";

using namespace wire;

void answer_now(WebKitUserMessage* call, const std::string& json) {
  webkit_user_message_send_reply(call,
                                 webkit_user_message_new(kReplyMessage, g_variant_new("(s)", json.c_str())));
}

// The pending answer to one call. Answered at most once; if it is dropped
// unanswered the page gets an error rather than a promise that never
// settles. WebKit objects are only touched on the main thread.
class PendingReply {
 public:
  PendingReply(WebKitUserMessage* call, std::thread::id main_thread)
      : call_(WEBKIT_USER_MESSAGE(g_object_ref(call))), main_thread_(main_thread) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (call_) hand_over(kDropped);
  }

  void answer(const std::string& json) {
    if (answered_.exchange(true)) return;
    hand_over(json);
  }

 private:
  struct Job {
    WebKitUserMessage* call;
    std::string json;
  };

  static void complete(Job& job) {
    answer_now(job.call, job.json);
    g_object_unref(job.call);
  }

  void hand_over(std::string json) {
    auto* job = new Job{call_, std::move(json)};
    call_ = nullptr;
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

  WebKitUserMessage* call_;
  std::thread::id main_thread_;
  std::atomic<bool> answered_{false};
};

void on_call(WindowState& s, WebKitUserMessage* call) {
  if (!s.view || !s.hooks.on_page_message) return answer_now(call, kClosing);
  GVariant* params = webkit_user_message_get_parameters(call);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return answer_now(call, kNotText);
  gsize size = 0;
  GVariant* text = g_variant_get_child_value(params, 0);
  const char* chars = g_variant_get_string(text, &size);
  if (size > kMaxPageMessageBytes) {  // refused before it is copied again
    g_variant_unref(text);
    return answer_now(call, kTooLarge);
  }
  PageMessage message;
  message.text.assign(chars, size);
  g_variant_unref(text);

  const char* uri = webkit_web_view_get_uri(s.view);
  message.origin.local = s.local;
  message.origin.url = uri ? uri : "";
  auto pending = std::make_shared<PendingReply>(call, s.shared->main_thread);
  message.reply = [pending](const std::string& json) { pending->answer(json); };
  guarded("page message", [&] { s.hooks.on_page_message(std::move(message)); });
}

// The web process's word on the document it has just begun: its key, or
// none. It follows that document's commit on the same connection, so one
// that comes with no commit waiting for it belongs to no current document.
void on_document(WindowState& s, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  const char* key = nullptr;
  g_variant_get(params, "(&s)", &key);
  const size_t size = strlen(key);
  const bool well_formed =
      size == 0 ||
      (size == kKeyChars && std::all_of(key, key + size, [](char c) { return g_ascii_isxdigit(c); }));
  if (!well_formed) {
    g_warning("page bridge: a malformed document key was refused");
    return;
  }
  if (!s.awaiting_key) return;  // a document that is no longer the current one
  s.awaiting_key = false;
  const std::string text(key, size);
  if (s.hooks.on_document_key) guarded("document key", [&] { s.hooks.on_document_key(text); });
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto& s = owned<WindowState>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kCallMessage) == 0)
    on_call(s, message);
  else if (g_strcmp0(name, kDocumentMessage) == 0)
    on_document(s, message);
  else
    return FALSE;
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
      context,
      g_variant_new(kSetupType, kDocumentKeyMarker, static_cast<guint64>(kMaxPageMessageBytes), &apis));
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
    // The log opens in the app's set-up, the loop's first default-priority
    // callback; written now, the line would be lost.
    auto* line = new std::string("page bridge: the web-process module " + module +
                                 " is missing; no page can call the launcher");
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          util::log_line(util::LogLevel::error, *static_cast<std::string*>(p));
          return G_SOURCE_REMOVE;
        },
        line, [](gpointer p) { delete static_cast<std::string*>(p); });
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

bool deliver_to_page(WindowState& s, const std::string& delivery_json) {
  if (!g_utf8_validate(delivery_json.data(), static_cast<gssize>(delivery_json.size()), nullptr))
    return false;
  webkit_web_view_send_message_to_page(
      s.view, webkit_user_message_new(kDeliverMessage, g_variant_new("(s)", delivery_json.c_str())), nullptr,
      nullptr, nullptr);
  return true;
}

void connect_origin_tracking(const WindowRef& state) {
  connect_owned(state->view, "load-changed", G_CALLBACK(on_load_changed), state);
  connect_owned(state->view, "user-message-received", G_CALLBACK(on_user_message), state);
}

}  // namespace framework::gtk
