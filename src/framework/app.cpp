/*
 * Runs the application: takes calls from pages, hands them to native code, and carries native
 * requests to the windows and the event loop. Builder fills one shared AppInner; build() sets up
 * the plugins and then the backend, and App::run queues the setup hook and enters the loop. Window
 * and AppHandle hold that AppInner and reach windows through call_on_main, which moves the work to
 * the main thread and waits. Pages come in the other way, through the hooks create_window
 * installs, and are answered through a ReplyImpl. The window table is shared between threads under
 * AppInner's mutex, which is released before a handler or the backend is called.
 */
#include "framework/app.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <source_location>
#include <stdexcept>

#include "framework/app_inner.h"
#include "framework/main_job.h"
#include "framework/page_api.h"
#include "framework/page_message.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/hex.h"
#include "util/log_sink.h"
#include "util/panic.h"
#include "util/random.h"
#include "util/url.h"

namespace framework {
namespace {

// The setup hook's failure and other broken invariants end the process
// through the terminate handler, which the log installs; the failure carries
// the place it was raised, for the panic line.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current()) {
  // The throw makes the panic the current exception when std::terminate runs; with none in flight,
  // the terminate handler would have no message or place to read. As a default argument, `where`
  // is the caller's line, not this one.
  try {
    throw util::Panic(message, where);
  } catch (...) {
    std::terminate();
  }
}

// The answer to one page call, usable from more than one thread. It holds the application weakly,
// so a handler that keeps a reply for a long time does not keep the application alive.
class ReplyImpl final : public Reply {
 public:
  ReplyImpl(std::weak_ptr<AppInner> app, std::function<void(const std::string&)> send)
      : app_(std::move(app)), send_(std::move(send)) {}
  bool answered() const override { return done_.load(); }

 protected:
  void send(bool ok, util::Json value) override {
    // The exchange tests and sets in one step: of two threads answering together, one reads false
    // and goes on, the other returns. Later answers are dropped silently, so a handler that
    // resolves and then throws leaves its first answer standing.
    if (done_.exchange(true)) return;
    util::Json body = util::Json::object();
    // The page gets an object with a single member, {"ok": value} or {"err": value}.
    body[ok ? "ok" : "err"] = std::move(value);
    std::string text = util::to_compact_json(body);
    auto app = app_.lock();
    if (!app) return;
    if (app->backend->on_main_thread()) {
      send_(text);
    } else {
      // The job takes a copy of the function rather than `this`, because the reply may be
      // destroyed before the loop gets to the job.
      auto send = send_;
      app->backend->post([send, text] { send(text); });
    }
  }

 private:
  std::weak_ptr<AppInner> app_;
  std::function<void(const std::string&)> send_;
  std::atomic<bool> done_{false};
};

// One ERROR line for an exception caught where control comes back from a
// handler: the handler's failure must not end the loop, nor go unnoticed.
void log_caught(std::string_view where) {
  // Call it only inside a catch block: the text comes from the exception being handled.
  util::log_line(util::LogLevel::error, fmt::format("{} threw: {}", where, util::current_exception_text()));
}

// Differences are gathered with OR over the whole length, so the time taken does not show where
// the first mismatch lies. For "abc" and "abd" the last step gives 0x63 ^ 0x64 = 0x07, so diff is
// not zero and the result is false. Only a difference in length ends it early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// ---- AppInner ---------------------------------------------------------------

template <class T>
util::Result<T> AppInner::call_on_main(std::function<util::Result<T>()> fn, bool bounded) {
  // On the main thread the function runs at once; to post it and wait would block the loop that
  // has to run it. An exception from it then goes straight to the caller, while on the posted path
  // it becomes an error result.
  if (backend->on_main_thread()) return fn();
  // The job owns its function and its answer: a caller that gave up may be gone when it runs.
  struct Call {
    std::function<util::Result<T>()> fn;
    std::optional<util::Result<T>> answer;
  };
  auto call = std::make_shared<Call>(Call{std::move(fn), std::nullopt});
  auto job = std::make_shared<MainJob>();
  bool posted = backend->post(MainJob::wrap(job, [call] {
    try {
      call->answer = call->fn();
    } catch (...) {
      // The exception stops here, since letting it out would carry it into the event loop; the
      // waiting thread gets it as a failed result with the text as detail.
      const std::string why = util::current_exception_text();
      util::log_line(util::LogLevel::error, fmt::format("a call on the main thread threw: {}", why));
      call->answer = util::fail(util::ErrorCode::failed, "the window operation failed", why);
    }
  }));
  // A refused job will not run, so waiting for it would be pointless, and endless for an unbounded
  // call.
  if (!posted) return util::fail(util::ErrorCode::unavailable, "the event loop is not running");
  // Read once, so that the wait and the messages below give the same number even if the setting
  // changes meanwhile.
  const auto timeout = main_call_timeout.load();
  // Unbounded waiting is for calls that last as long as the user likes, such as message_box; other
  // callers give up after the timeout.
  switch (bounded ? job->wait_for(timeout) : job->wait()) {
    case MainJob::State::done:
      if (call->answer) return std::move(*call->answer);
      return util::fail(util::ErrorCode::failed, "the window operation failed");
    case MainJob::State::cancelled:
      return util::fail(util::ErrorCode::timeout, "the window operation timed out",
                        fmt::format("the main thread did not take it within {} ms; it was cancelled and "
                                    "will not run",
                                    timeout.count()));
    // Both timeouts carry the same code and message, and only the detail differs. After this one
    // the operation may still take effect, so a caller must not take the error as proof that
    // nothing happened.
    case MainJob::State::running:
      return util::fail(util::ErrorCode::timeout, "the window operation timed out",
                        fmt::format("it started on the main thread but had not finished after {} ms; it "
                                    "may still complete",
                                    timeout.count()));
    case MainJob::State::pending:
    case MainJob::State::dropped:
      break;
  }
  // The loop ended and dropped the job.
  return util::fail(util::ErrorCode::unavailable, "the event loop is not running");
}

// Null means either that no such window exists or that it is registered but still being created;
// callers treat both as not found. The shared pointer keeps the backend object alive after the
// lock is released, even if the entry is erased.
std::shared_ptr<WindowBackend> AppInner::find_backend(const std::string& label) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return nullptr;
  return it->second.backend;
}

// The program's handler runs before the entry is removed, so during Destroyed it can still find
// the window by its label. An exception from it is logged and does not stop the removal below.
void AppInner::on_window_event(const std::string& label, const WindowEvent& event) {
  if (window_event_handler) {
    try {
      window_event_handler(window_handle(label), event);
    } catch (...) {
      log_caught(fmt::format("the window event handler of `{}`", label));
    }
  }
  if (event.kind == WindowEventKind::CloseRequested && !*event.prevent_close) {
    // The backend closes the window; Destroyed follows.
  }
  if (event.kind == WindowEventKind::Destroyed) {
    // Whether this was the last window is decided under the lock, in the same step as the erase,
    // but exit() is called after the lock is released because it goes into the backend.
    bool last = false;
    {
      std::lock_guard lock(mutex);
      windows.erase(label);
      last = windows.empty();
    }
    if (last) AppHandle(shared_from_this()).exit(0);
  }
}

// Plugins are asked in the order they were registered, and the first refusal ends the search. With
// no plugins every navigation is allowed. A check that throws counts as a refusal, so a broken
// plugin cannot let a page through.
bool AppInner::on_navigation(const std::string& label, const NavigationRequest& request) {
  Window w = window_handle(label);
  for (auto& p : plugins) {
    try {
      if (!p->on_navigation(w, request)) return false;
    } catch (...) {
      log_caught(fmt::format("plugin {}'s navigation check (the navigation is refused)", p->name()));
      return false;
    }
  }
  return true;
}

// Takes one message from a page through parsing, key check, permission check and dispatch, in that
// order; a failed step rejects the call and nothing after it runs.
void AppInner::on_page_message(const std::string& label, PageMessage message) {
  // Created before parsing, so that even an unreadable message gets an answer.
  auto reply = std::make_shared<ReplyImpl>(weak_from_this(), message.reply);
  auto page_call = read_page_message(message.text);
  if (!page_call) {
    reply->reject(page_call.error().message);
    return;
  }
  const std::string command = page_call->command;
  // The invoke key comes first: a call without the key of the window's
  // current document is not a page of ours talking, whatever it asks for.
  std::string document_key;
  {
    // The key is copied under the lock and compared outside it. A window that is not in the table
    // leaves the copy empty.
    std::lock_guard lock(mutex);
    if (auto w = windows.find(label); w != windows.end()) document_key = w->second.document_key;
  }
  // The test for an empty stored key matters between a page commit and the arrival of its key: a
  // call sending "" as its key would otherwise compare equal.
  if (document_key.empty() || !page_call->key || !constant_time_equal(*page_call->key, document_key)) {
    reply->reject("invalid invoke key");
    return;
  }
  // The label is passed twice because a window's label also serves as the label of its webview
  // here.
  if (!context.authority.allows(command, label, label, message.origin)) {
    reply->reject(fmt::format("Command {} not allowed by ACL", command));
    return;
  }

  Invoke call;
  call.app_inner = shared_from_this();
  call.command = command;
  call.payload = std::move(page_call->payload);
  call.arg_faults = std::move(page_call->arg_faults);
  call.window = window_handle(label);
  call.webview_label = label;
  call.origin = message.origin;
  call.reply = reply;

  try {
    // Example: in "plugin:event|listen" the prefix takes 7 characters and the bar is at index 12,
    // so the module is the 5 characters "event" and the command is "listen". Without a bar the
    // whole rest is the module and the command is empty.
    if (command.starts_with("plugin:")) {
      // The framework's own commands read their arguments whole.
      if (!call.arg_faults.empty()) {
        // Only the first fault is reported. The program's own commands do not pass this check;
        // their faults travel in call.arg_faults for the handler to judge.
        const auto& [arg, fault] = *call.arg_faults.begin();
        reply->reject(fmt::format("invalid args `{}` for command `{}`: {}", arg, command, fault));
        return;
      }
      auto bar = command.find('|');
      std::string module = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
      std::string cmd = bar == std::string::npos ? std::string() : command.substr(bar + 1);
      if (module == "event") {
        handle_event_command(call, cmd);
        return;
      }
      // A plugin that has the name but returns false has not taken the command; the search goes on
      // and may end in the "not found" answer below.
      for (auto& p : plugins) {
        if (p->name() == module && p->handle_command(call, cmd)) return;
      }
    } else if (invoke_handler && invoke_handler(call)) {
      // True means the handler has taken the call, not that it has answered: call.reply is shared
      // and can be resolved later.
      return;
    }
  } catch (...) {
    // The exception's text goes to the page as well as to the log, so handlers should throw only
    // what a page may read.
    const std::string why = util::current_exception_text();
    util::log_line(util::LogLevel::error, fmt::format("command {} threw: {}", command, why));
    reply->reject(why);
    return;
  }
  reply->reject(fmt::format("Command {} not found", command));
}

// Serves the "event" module: pages register and remove listeners in their window's entry, and
// deliver() later reads those lists to choose whom to tell.
void AppInner::handle_event_command(Invoke& call, std::string_view command) {
  // get_if gives null when the payload holds something other than JSON; such calls are rejected,
  // as are JSON values that are not objects.
  const util::Json* args = std::get_if<util::Json>(&call.payload);
  if (!args || !args->is_object()) {
    call.reply->reject(fmt::format("invalid args for command `{}`", command));
    return;
  }
  // A missing member and one of the wrong type both give nullopt, so the page sees the same
  // "invalid args" for either.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (command == "listen" || command == "unlisten") {
    auto event = str("event");
    // The same number goes under two names: listen takes it as "handler" and resolves with it, and
    // unlisten expects it back as "eventId".
    const char* id_key = command == "listen" ? "handler" : "eventId";
    auto it = args->find(id_key);
    if (!event || it == args->end() || !it->is_number_integer()) {
      call.reply->reject(fmt::format("invalid args for command `{}`", command));
      return;
    }
    int64_t id = it->get<int64_t>();
    {
      std::lock_guard lock(mutex);
      // If the window is already gone nothing is stored or removed, and the call still resolves.
      auto w = windows.find(call.window.label());
      if (w != windows.end()) {
        auto& ls = w->second.listeners;
        if (command == "listen") {
          // Duplicates are kept: listening twice to one event with id 4 stores two entries and the
          // id is delivered twice. One unlisten with that id and event removes both.
          ls.push_back({*event, id});
        } else {
          std::erase_if(ls, [&](const PageListener& l) { return l.handler == id && l.event == *event; });
        }
      }
    }
    call.reply->resolve(command == "listen" ? util::Json(id) : util::Json(nullptr));
    return;
  }
  if (command == "emit" || command == "emit_to") {
    auto event = str("event");
    if (!event) {
      call.reply->reject(fmt::format("invalid args for command `{}`", command));
      return;
    }
    // A page that leaves out the payload sends null, so deliver() still gets valid JSON.
    std::string payload = args->contains("payload") ? util::to_compact_json((*args)["payload"]) : "null";
    AppHandle app(shared_from_this());
    // It starts as success and only emit_to changes it, so a plain emit resolves even when
    // delivery to some window failed.
    util::Result<void> r;
    if (command == "emit") {
      // Pages only: the launcher's own listeners hear the launcher alone (a
      // page must not pass for the deep-link facility).
      (void)app.emit(*event, payload);
    } else {
      // The target may be "main" or {"label": "main"}. Anything else leaves an empty label, which
      // is still passed as a label and so does not turn into a broadcast to every window.
      std::string target;
      if (auto t = args->find("target"); t != args->end()) {
        if (t->is_string())
          target = t->get<std::string>();
        else if (t->is_object() && t->contains("label") && (*t)["label"].is_string())
          target = (*t)["label"];
      }
      r = app.emit_to(target, *event, payload);
    }
    if (r)
      call.reply->resolve(nullptr);
    else
      call.reply->reject(r.error().message);
    return;
  }
  call.reply->reject(fmt::format("Command plugin:event|{} not found", command));
}

// Builds the script for one window from the origins that hold at least one grant there; the local
// origin is added only if local pages hold one. It is given a marker instead of a key, because the
// window's key is stored separately by on_document_key.
std::string AppInner::page_api(const std::string& label) const {
  const auto callers = context.authority.callers(label);
  std::vector<std::string> origins = callers.remote_origins;
  if (callers.local) origins.push_back(std::string(kLocalScheme) + "://" + kLocalHost);
  return page_api_script(kDocumentKeyMarker, origins);
}

// Must run before on_document_key for the same document. In the reverse order the clear below
// would wipe the new key, and every call of that page would be rejected.
void AppInner::on_page_committed(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // The ids belong to the document that registered them; kept, they would be sent to a new page
  // that never asked for them.
  it->second.listeners.clear();
  // Every older document's key is void; this one's follows.
  it->second.document_key.clear();
  it->second.committed_url = url;
}

void AppInner::on_document_key(const std::string& label, const std::string& key) {
  std::lock_guard lock(mutex);
  if (auto it = windows.find(label); it != windows.end()) it->second.document_key = key;
}

// Sends an event to the listeners of one window, or of every window when `label` is nullopt.
// Windows without a listener for it are skipped, and having no listener at all is a success.
util::Result<void> AppInner::deliver(const std::optional<std::string>& label, const std::string& event,
                                     const std::string& payload_json) {
  // Parsed before anything is sent, so a malformed payload fails even if nobody listens. The
  // parsed value is then embedded as JSON, not as a quoted string.
  auto payload = util::parse_json_strict(payload_json);
  if (!payload) return util::fail("the event payload is not JSON");
  struct Target {
    std::shared_ptr<WindowBackend> backend;
    std::vector<int64_t> handlers;
  };
  std::vector<Target> targets;
  {
    // The targets are collected first and the lock released before sending. Sending waits for the
    // main thread, which takes this same mutex when it handles page messages; holding it here
    // could leave both waiting.
    std::lock_guard lock(mutex);
    for (auto& [l, entry] : windows) {
      if (label && l != *label) continue;
      Target t{entry.backend, {}};
      for (auto& li : entry.listeners)
        if (li.event == event) t.handlers.push_back(li.handler);
      if (!t.handlers.empty()) targets.push_back(std::move(t));
    }
  }
  for (auto& t : targets) {
    util::Json d = util::Json::object();
    // One message per window names all its matching handlers: with listeners (a, 4), (b, 5) and
    // (a, 9), event "a" gives [4, 9].
    d["handlers"] = t.handlers;
    d["event"] = event;
    d["payload"] = *payload;
    std::string text = util::to_compact_json(d);
    auto b = t.backend;
    // The first window that fails ends the loop with its error; windows before it have received
    // the event, those after it have not.
    MAVREN_TRY(call_on_main<std::monostate>([b, text]() -> util::Result<std::monostate> {
      MAVREN_TRY(b->deliver_event(text));
      return std::monostate{};
    }));
  }
  return {};
}

// ---- Window -----------------------------------------------------------------

template <class T>
util::Result<T> Window::with_backend(std::function<util::Result<T>(WindowBackend&)> op) const {
  // A Window made without an application has no inner_, and each operation on it fails here
  // instead of dereferencing null.
  if (!inner_) return util::fail("window not found");
  auto inner = inner_;
  auto label = label_;
  // The label is looked up when the job runs, not when it is posted, so a window closed in between
  // gives "window not found". The job owns its copies because it may outlive a caller that timed
  // out.
  return inner->call_on_main<T>([inner, label, op]() -> util::Result<T> {
    auto b = inner->find_backend(label);
    if (!b) return util::fail("window not found");
    return op(*b);
  });
}

namespace {
// Operations without a value travel through with_backend as std::monostate: as_unit converts their
// result on the way in, and drop_unit turns it back into Result<void> for the caller.
template <class F>
util::Result<std::monostate> as_unit(F&& f) {
  util::Result<void> r = f();
  if (!r) return std::unexpected(r.error());
  return std::monostate{};
}
util::Result<void> drop_unit(const util::Result<std::monostate>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}
}  // namespace

// The outer lambda captures by value, which copies even arguments taken by reference; a job that
// runs after its caller gave up would otherwise read dead strings. The inner one may capture by
// reference because as_unit calls it at once.
#define MAVREN_WINDOW_VOID(name, call)                                                                    \
  util::Result<void> Window::name const {                                                                 \
    return drop_unit(                                                                                     \
        with_backend<std::monostate>([=](WindowBackend& b) { return as_unit([&] { return b.call; }); })); \
  }

MAVREN_WINDOW_VOID(show(), show())
MAVREN_WINDOW_VOID(hide(), hide())
MAVREN_WINDOW_VOID(minimize(), minimize())
MAVREN_WINDOW_VOID(unminimize(), unminimize())
MAVREN_WINDOW_VOID(set_focus(), set_focus())
MAVREN_WINDOW_VOID(close(), close())
MAVREN_WINDOW_VOID(set_fullscreen(bool on), set_fullscreen(on))
MAVREN_WINDOW_VOID(start_dragging(), start_dragging())
MAVREN_WINDOW_VOID(set_title(const std::string& title), set_title(title))
MAVREN_WINDOW_VOID(set_size(LogicalSize size), set_size(size))
MAVREN_WINDOW_VOID(center(), center())
MAVREN_WINDOW_VOID(set_zoom(double factor), set_zoom(factor))
MAVREN_WINDOW_VOID(eval(const std::string& script), eval(script))
MAVREN_WINDOW_VOID(delete_cookie(const Cookie& cookie), delete_cookie(cookie))
#undef MAVREN_WINDOW_VOID

bool navigable_url(std::string_view url, std::string_view local_scheme) {
  // Scripts go through eval(): a navigation never runs one in the current page.
  constexpr size_t kMaxUrlBytes = 64 * 1024;
  // Checked before parsing, so an oversized string costs no parse; 65536 bytes still pass, 65537
  // do not.
  if (url.empty() || url.size() > kMaxUrlBytes) return false;
  auto parsed = util::parse_url(url);
  if (!parsed) return false;
  // Only these schemes are accepted, so "javascript:", "data:" and "file:" URLs are refused along
  // with any other.
  return parsed->scheme == "https" || parsed->scheme == "http" || parsed->scheme == local_scheme;
}

// The URL is checked on the calling thread, so a bad one fails without waiting for the main
// thread. The error detail keeps at most its first 200 bytes.
util::Result<void> Window::navigate(const std::string& url) const {
  if (!inner_) return util::fail(util::ErrorCode::not_found, "window not found");
  if (!navigable_url(url, inner_->backend->local_scheme()))
    return util::fail(util::ErrorCode::invalid, "invalid URL", url.substr(0, 200));
  return drop_unit(with_backend<std::monostate>(
      [url](WindowBackend& b) { return as_unit([&] { return b.navigate(url); }); }));
}

// Like the getters after it that use with_backend, this waits for the main thread when called from
// another one and can therefore fail with a timeout.
util::Result<bool> Window::is_fullscreen() const {
  return with_backend<bool>([](WindowBackend& b) { return b.is_fullscreen(); });
}
util::Result<PhysicalSize> Window::inner_size() const {
  return with_backend<PhysicalSize>([](WindowBackend& b) { return b.inner_size(); });
}
util::Result<PhysicalSize> Window::outer_size() const {
  return with_backend<PhysicalSize>([](WindowBackend& b) { return b.outer_size(); });
}
util::Result<double> Window::scale_factor() const {
  return with_backend<double>([](WindowBackend& b) { return b.scale_factor(); });
}
util::Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_backend<std::optional<Monitor>>([](WindowBackend& b) { return b.current_monitor(); });
}
util::Result<std::string> Window::url() const {
  return with_backend<std::string>([](WindowBackend& b) { return b.url(); });
}
// Unlike url(), this reads the table under the lock and does not wait for the main thread. It
// gives nullopt until the first page has been committed.
std::optional<std::string> Window::committed_url() const {
  if (!inner_) return std::nullopt;
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->windows.find(label_);
  if (it == inner_->windows.end() || it->second.committed_url.empty()) return std::nullopt;
  return it->second.committed_url;
}
util::Result<std::vector<Cookie>> Window::cookies_for_url(const std::string& url) const {
  return with_backend<std::vector<Cookie>>([url](WindowBackend& b) { return b.cookies_for_url(url); });
}
util::Result<bool> Window::is_visible() const {
  return with_backend<bool>([](WindowBackend& b) { return b.is_visible(); });
}
util::Result<bool> Window::is_minimized() const {
  return with_backend<bool>([](WindowBackend& b) { return b.is_minimized(); });
}

// ---- Invoke / AppHandle -----------------------------------------------------

AppHandle Window::app() const {
  return AppHandle(inner_);
}

AppHandle Invoke::app() const {
  return AppHandle(app_inner);
}

const Context& AppHandle::context() const {
  return inner_->context;
}
const std::vector<std::string>& AppHandle::args() const {
  return inner_->args;
}

// A window still being created also gives nullopt, since its entry has no backend yet.
std::optional<Window> AppHandle::get_window(const std::string& label) const {
  if (!inner_->find_backend(label)) return std::nullopt;
  return inner_->window_handle(label);
}

// Creates the window on the main thread: check the label, register an entry, let the backend
// create it, then store the backend or take the entry back. If the call times out after it has
// started, the window may still appear.
util::Result<Window> AppHandle::create_window(const WindowConfig& config, WindowOptions options) const {
  auto inner = inner_;
  MAVREN_TRY(inner->call_on_main<std::monostate>([inner, config, options]() -> util::Result<std::monostate> {
    {
      std::lock_guard lock(inner->mutex);
      // The check and the later insert both run on the main thread, so no create_window call from
      // another thread can take the label between them.
      if (inner->windows.count(config.label))
        return util::fail(fmt::format("a window with label `{}` already exists", config.label));
    }
    std::string url = config.url;
    if (url.find("://") == std::string::npos) url = inner->backend->app_page_url(url);
    // The hooks hold the application weakly. The application owns its backends, so a backend
    // holding it strongly in return would form a cycle and neither would be freed.
    std::weak_ptr<AppInner> weak = inner;
    std::string label = config.label;
    auto on_download = options.on_download;
    WindowHooks hooks;
    hooks.on_event = [weak, label](const WindowEvent& e) {
      if (auto a = weak.lock()) a->on_window_event(label, e);
    };
    hooks.on_navigation = [weak, label](const NavigationRequest& request) {
      auto a = weak.lock();
      // Once the application is gone there are no plugins left to ask, so the navigation is
      // refused.
      return a ? a->on_navigation(label, request) : false;
    };
    hooks.on_page_message = [weak, label](PageMessage m) {
      if (auto a = weak.lock()) a->on_page_message(label, std::move(m));
    };
    // Downloads are refused unless the window was given a handler and that handler returns true.
    hooks.on_download = [on_download](DownloadEvent& e) {
      if (!on_download) return false;
      try {
        return on_download(e);
      } catch (...) {
        log_caught("the download handler (the download is refused)");
        return false;
      }
    };
    hooks.on_page_committed = [weak, label](const std::string& committed) {
      if (auto a = weak.lock()) a->on_page_committed(label, committed);
    };
    hooks.on_document_key = [weak, label](const std::string& key) {
      if (auto a = weak.lock()) a->on_document_key(label, key);
    };
    hooks.page_api = [weak, label] {
      auto a = weak.lock();
      return a ? a->page_api(label) : std::string();
    };
    // Registered before the backend creates it, so the first page's calls find it.
    {
      std::lock_guard lock(inner->mutex);
      // Until the backend is stored below, the entry has a null one: page calls find the window,
      // but Window operations from native code report it as not found.
      inner->windows[label] = WindowEntry{nullptr, options, {}, {}, {}};
    }
    // Called without the lock, because hooks that fire during creation take the same mutex.
    auto created = inner->backend->create_window(config, url, std::move(hooks));
    std::lock_guard lock(inner->mutex);
    if (!created) {
      // Takes the early registration back, so that the label can be used for another attempt.
      inner->windows.erase(label);
      return std::unexpected(created.error());
    }
    inner->windows[label].backend = *created;
    return std::monostate{};
  }));
  return inner->window_handle(config.label);
}

util::Result<void> AppHandle::emit(const std::string& event, const std::string& payload_json) const {
  return inner_->deliver(std::nullopt, event, payload_json);
}

util::Result<void> AppHandle::emit_to(const std::string& window_label, const std::string& event,
                                      const std::string& payload_json) const {
  return inner_->deliver(window_label, event, payload_json);
}

// Handlers for one event run in the order they were added; adding the same one twice makes it run
// twice.
void AppHandle::listen(const std::string& event, std::function<void(const std::string&)> handler) const {
  std::lock_guard lock(inner_->mutex);
  inner_->native_listeners[event].push_back(std::move(handler));
}

// Tells the native listeners first and then the pages. Page code cannot reach the native listeners
// through the "emit" command, which calls emit() and not this.
void AppHandle::emit_internal(const std::string& event, const std::string& payload_json) const {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    // The list is copied so that the handlers run without the lock; a handler may then call
    // listen() without a deadlock or disturbing the loop.
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->native_listeners.find(event); it != inner_->native_listeners.end())
      handlers = it->second;
  }
  auto inner = inner_;
  auto run = [handlers, payload_json] {
    for (auto& h : handlers) {
      // Each handler has its own try, so one that throws does not keep the event from the rest.
      try {
        h(payload_json);
      } catch (...) {
        log_caught("an event listener");
      }
    }
  };
  // On the main thread the native handlers have finished before the pages are told. From another
  // thread they are only queued, so this call may return before they have run.
  if (inner_->backend->on_main_thread())
    run();
  else
    inner_->backend->post(run);
  (void)emit(event, payload_json);
}

// Queues the function and returns without waiting; false means the loop did not take it.
bool AppHandle::run_on_main(std::function<void()> fn) const {
  return inner_->backend->post(std::move(fn));
}
bool AppHandle::on_main_thread() const {
  return inner_->backend->on_main_thread();
}

// The code is stored before the quit is requested, because App::run reads it after the loop ends.
// Posting the quit lets the handler now running finish first; if the post is refused, quit is
// called directly.
void AppHandle::exit(int code) const {
  inner_->exit_code.store(code);
  auto inner = inner_;
  if (!inner->backend->post([inner] { inner->backend->quit(); })) inner->backend->quit();
}

// Does early the close that App::run makes after its loop, so that a copy started before then does
// not find this instance.
void AppHandle::cleanup_before_exit() const {
  if (inner_->instance_server) inner_->instance_server->close();
}

// The flag must be set before exit(), since App::run tests it as soon as the loop has ended.
void AppHandle::request_restart() const {
  inner_->restart_requested.store(true);
  exit(0);
}

util::Result<void> AppHandle::create_tray(TrayConfig config) const {
  auto inner = inner_;
  MAVREN_TRY(inner->call_on_main<std::monostate>([inner, config]() -> util::Result<std::monostate> {
    // Weak for the same reason as in create_window: the application owns the backend that keeps
    // these hooks. A click after the application is gone, or one without a callback, does nothing.
    std::weak_ptr<AppInner> weak = inner;
    TrayHooks hooks;
    auto on_menu = config.on_menu;
    auto on_icon = config.on_icon;
    hooks.on_menu = [weak, on_menu](const std::string& id) {
      if (auto a = weak.lock(); a && on_menu) on_menu(AppHandle(a), id);
    };
    hooks.on_icon = [weak, on_icon](const TrayIconEvent& e) {
      if (auto a = weak.lock(); a && on_icon) on_icon(AppHandle(a), e);
    };
    MAVREN_TRY(
        inner->backend->create_tray(config.id, config.tooltip, config.icon, config.items, std::move(hooks)));
    return std::monostate{};
  }));
  return {};
}

// A failed or timed-out query also reads as false, so false does not prove that the tray icon is
// absent.
bool AppHandle::tray_shown() const {
  auto inner = inner_;
  auto r =
      inner->call_on_main<bool>([inner]() -> util::Result<bool> { return inner->backend->tray_shown(); });
  return r && *r;
}

// Blocks until the box is closed, with no timeout. The result is 0 when the call could not be
// made.
uint32_t AppHandle::message_box(std::optional<Window> owner, const std::string& title,
                                const std::string& text, uint32_t flags) const {
  auto inner = inner_;
  std::string label = owner ? owner->label() : std::string();
  auto r = inner->call_on_main<uint32_t>(
      [inner, label, title, text, flags]() -> util::Result<uint32_t> {
        // The owner is found again on the main thread; if it has closed meanwhile, the box is
        // shown without an owner. `b` keeps the owner's backend alive while the box is open.
        auto b = label.empty() ? nullptr : inner->find_backend(label);
        return inner->backend->message_box(b.get(), title, text, flags);
      },
      false);
  return r ? *r : 0;
}

util::Result<void> AppHandle::show_toast(const ToastRequest& toast) const {
  auto inner = inner_;
  MAVREN_TRY(inner->call_on_main<std::monostate>([inner, toast]() -> util::Result<std::monostate> {
    MAVREN_TRY(inner->backend->show_toast(toast));
    return std::monostate{};
  }));
  return {};
}

// Throws for a type that was not registered with the Builder, so callers never get null for a
// missing entry. The map is read without the lock, which relies on it being filled before other
// threads use the handle.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  auto it = inner_->states.find(type);
  if (it == inner_->states.end()) throw std::logic_error("state not managed");
  return it->second;
}

std::optional<std::string> AppHandle::app_data_dir() const {
  return inner_->app_data_dir;
}
std::optional<std::string> AppHandle::app_local_data_dir() const {
  return inner_->app_local_data_dir;
}

Runtime& AppHandle::runtime() const {
  return Runtime::global();
}
Backend& AppHandle::backend() const {
  return *inner_->backend;
}

// Returns a copy made under the lock, so the caller's list stays whole if the stored one is
// replaced.
std::optional<std::vector<std::string>> AppHandle::current_deep_link() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->current_deep_link;
}

// ---- Builder / App ----------------------------------------------------------

Builder::Builder() : inner_(std::make_shared<AppInner>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// There is one state per type: registering a second one of the same type replaces the first.
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  inner_->states[type] = std::move(state);
  return *this;
}
// Registration order matters: it is the order of setup, of navigation checks and of command
// dispatch.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  inner_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  inner_->invoke_handler = std::move(handler);
  return *this;
}
// The hook is only stored here; it runs as part of the first job App::run queues, when the loop is
// already running.
Builder& Builder::setup(std::function<util::Result<void>(AppHandle&)> hook) {
  inner_->setup_hook = std::move(hook);
  return *this;
}
Builder& Builder::on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) {
  inner_->window_event_handler = std::move(handler);
  return *this;
}
Builder& Builder::backend(std::shared_ptr<Backend> backend) {
  inner_->backend = std::move(backend);
  return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
  inner_->args = std::move(args);
  return *this;
}

// Limits how long a bounded call from another thread waits for the main thread. Calls made on the
// main thread itself do not use it.
Builder& Builder::main_call_timeout(std::chrono::milliseconds timeout) {
  inner_->main_call_timeout.store(timeout);
  return *this;
}

util::Result<App> Builder::build(Context context) {
  auto inner = inner_;
  inner->context = std::move(context);
  // Arguments given to the Builder win; an empty list means that those of the process are used.
  if (inner->args.empty()) inner->args = platform::process_args();
  // The program chooses the backend; the core knows none of them.
  if (!inner->backend)
    return util::fail(util::ErrorCode::invalid, "no backend was chosen for the application");
  // If the system gives no such folder, the path stays unset and app_data_dir() returns nullopt.
  // The folder is named here but not created.
  if (auto roaming = platform::roaming_app_data_dir())
    inner->app_data_dir = (*roaming / inner->context.identifier).string();
  if (auto local = platform::local_app_data_dir())
    inner->app_local_data_dir = (*local / inner->context.identifier).string();

  AppHandle handle(inner);
  // Plugins first: the single instance may end a second start here, before
  // the window system is touched.
  for (auto& p : inner->plugins) {
    // The first plugin that fails ends the build: later plugins are not set up and the backend is
    // not initialised.
    auto r = p->setup(handle);
    if (!r) return std::unexpected(util::Error(fmt::format("plugin {}: {}", p->name(), r.error().message)));
  }
  BackendSetup setup;
  setup.identifier = inner->context.identifier;
  // A pointer into the shared AppInner, not a copy, so the context must stay in place for as long
  // as the backend uses the assets.
  setup.assets = &inner->context.assets;
  setup.default_window_icon = inner->context.default_window_icon;
  if (inner->app_local_data_dir) setup.data_dir = *inner->app_local_data_dir + "/webview";
  MAVREN_TRY(inner->backend->init(setup));
  return App(inner);
}

// Blocks until the loop ends and returns the process's exit code. It queues the start-up job, runs
// the loop, reports Exit, and then starts a new copy if one was requested.
int App::run(std::function<void(const AppHandle&, const RunEvent&)> on_run_event) {
  auto inner = inner_;
  AppHandle handle(inner);
  // Reads the exit code at the moment of the event, so Exit carries the final one. The lambda
  // refers to run()'s local variables, and so does the copy in the posted job; that job must not
  // run after run() has returned.
  auto fire = [&](RunEventKind kind) {
    if (!on_run_event) return;
    RunEvent ev{kind, inner->exit_code.load()};
    try {
      on_run_event(handle, ev);
    } catch (...) {
      log_caught("the run-event handler");
    }
  };
  // Posted before the loop starts, so it waits in the queue until then. Ready is reported before
  // the setup hook runs, so a Ready handler must not rely on what the hook prepares.
  inner->backend->post([inner, handle, fire]() mutable {
    fire(RunEventKind::Ready);
    if (inner->setup_hook) {
      util::Result<void> r;
      try {
        // A hook that throws is treated like one that returns an error: both end the process
        // through fatal_error.
        r = inner->setup_hook(handle);
      } catch (...) {
        r = util::fail(util::current_exception_text());
      }
      if (!r) fatal_error(fmt::format("Failed to setup app: {}", r.error().message));
    }
    // Lines held back during start-up are written once the hook has succeeded; the exchange
    // empties the list, so they are not written again.
    for (auto& [level, text] : std::exchange(inner->setup_log_lines, {})) util::log_line(level, text);
  });
  inner->loop_running.store(true);
  inner->backend->run();
  inner->loop_running.store(false);
  // Set before Exit is reported, so code run by that event already sees the loop as ended.
  inner->loop_ended.store(true);
  fire(RunEventKind::Exit);
  // The new copy must find no running instance when it starts.
  if (inner->instance_server) inner->instance_server->close();
  if (inner->restart_requested.load()) {
    if (auto exe = platform::executable_path()) {
      // The first argument is the program itself and is left out: {"app", "--quiet"} passes on
      // {"--quiet"}. With one argument or none the range is empty, and begin() + 1 is not formed
      // on an empty list.
      std::vector<std::string> rest(inner->args.size() > 1 ? inner->args.begin() + 1 : inner->args.end(),
                                    inner->args.end());
      (void)platform::spawn_detached(*exe, rest);
    }
    // A restart returns 0 whether or not the new copy could be started.
    return 0;
  }
  return inner->exit_code.load();
}

}  // namespace framework
