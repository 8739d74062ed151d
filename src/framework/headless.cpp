/*
 * Plays a window system from memory so that an application can run and be tested without a
 * display. Window calls change a shared record under one mutex, and resize notices, first page
 * loads and page calls become jobs in a queue that run() works through in order on its own thread.
 * Hooks are called with that mutex released, because they may call straight back into the backend.
 * The driving side posts jobs or changes state, then waits on the one condition variable, which is
 * notified after jobs, answers, deliveries and message boxes. Work posted before run() starts
 * waits in the queue, and after quit() new work is refused.
 */
#include "framework/headless.h"

#include <fmt/format.h>

#include <atomic>

#include "framework/main_job.h"
#include "framework/page_api.h"
#include "util/hex.h"
#include "util/log_sink.h"
#include "util/random.h"

namespace framework::headless {

// The record behind one window, shared by the windows_ map, the HeadlessWindow handle and jobs
// still in the queue, so it outlives whichever goes first. The backend's mutex_ guards changes to
// state; hooks are filled in before the record enters the map and not replaced afterwards, so jobs
// read them without the lock.
struct HeadlessBackend::Win {
  WindowState state;
  WindowHooks hooks;
  // The size unminimize reports again. It is kept apart because minimize announces 0 by 0 while
  // state.inner keeps its value.
  PhysicalSize before_minimize;
  std::string page_api;  // what each committed document gets, with a key of its own
};

namespace {

// Splits a delivery into its event name, handler ids and payload. Text that is not a JSON object
// gives a null payload and leaves both out parameters as they were, so deliver_event then records
// an event with an empty name.
util::Json delivered_payload(const std::string& delivery_json, std::string& event,
                             std::vector<int64_t>& handlers) {
  auto d = util::parse_json_strict(delivery_json);
  if (!d || !d->is_object()) return nullptr;
  event = (*d)["event"].get<std::string>();
  for (auto& h : (*d)["handlers"]) handlers.push_back(h.get<int64_t>());
  return (*d)["payload"];
}

}  // namespace

// The handle the application holds for one window. It points weakly at the backend, so a handle
// that outlives it answers "window not found" instead of keeping it alive. Most calls go through
// op or get, which check that the window exists and whether a failure was set for that operation.
class HeadlessWindow final : public WindowBackend {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessBackend> backend, std::shared_ptr<HeadlessBackend::Win> win)
      : backend_(std::move(backend)), win_(std::move(win)) {}

  util::Result<void> show() override {
    return op("show", [&](WindowState& s) {
      s.visible = true;
      s.show_order.push_back("show");
    });
  }
  util::Result<void> hide() override {
    return op("hide", [&](WindowState& s) {
      s.visible = false;
      s.focused = false;
      s.show_order.push_back("hide");
    });
  }
  util::Result<void> minimize() override {
    auto r = op("minimize", [&](WindowState& s) {
      // A second minimize in a row must not save again, so the size kept is the one from the
      // moment the window first went down.
      if (!s.minimized) win_->before_minimize = s.inner;
      s.minimized = true;
      s.focused = false;
      s.show_order.push_back("minimize");
    });
    // Minimised windows report a size of 0, as the Windows shell does.
    if (r) fire_resize({0, 0});
    return r;
  }
  util::Result<void> unminimize() override {
    bool was = false;
    auto r = op("unminimize", [&](WindowState& s) {
      was = s.minimized;
      s.minimized = false;
      s.show_order.push_back("unminimize");
    });
    // Only a window that really was minimised reports a size, so a stray unminimize changes the
    // log of calls but fires no resize.
    if (r && was) fire_resize(win_->before_minimize);
    return r;
  }
  util::Result<void> set_focus() override {
    return op("set_focus", [&](WindowState& s) {
      s.focused = true;
      s.show_order.push_back("focus");
    });
  }
  // Marks the window gone before the Destroyed hook runs, so the hook already sees it missing and
  // a second close answers "window not found". The record stays in windows_, which lets a test
  // read the last state. Failures set with fail_window_op are not looked at here.
  util::Result<void> close() override {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    {
      std::lock_guard lock(b->mutex_);
      if (!win_->state.exists) return util::fail("window not found");
      win_->state.exists = false;
      win_->state.visible = false;
    }
    WindowEvent e;
    e.kind = WindowEventKind::Destroyed;
    // Called outside the lock: mutex_ is not recursive, and a hook that asks the backend or the
    // window something would block on itself.
    if (win_->hooks.on_event) win_->hooks.on_event(e);
    return {};
  }
  util::Result<bool> is_fullscreen() override {
    return get<bool>("is_fullscreen", [](WindowState& s) { return s.fullscreen; });
  }
  util::Result<void> set_fullscreen(bool on) override {
    return op("set_fullscreen", [&](WindowState& s) { s.fullscreen = on; });
  }
  util::Result<void> start_dragging() override {
    return op("start_dragging", [&](WindowState& s) { ++s.drags; });
  }
  util::Result<void> set_title(const std::string& title) override {
    return op("set_title", [&](WindowState& s) { s.title = title; });
  }
  util::Result<PhysicalSize> inner_size() override {
    return get<PhysicalSize>("inner_size", [](WindowState& s) { return s.inner; });
  }
  util::Result<PhysicalSize> outer_size() override {
    // There is no frame around the window, so the outer size is the inner one.
    return get<PhysicalSize>("outer_size", [](WindowState& s) { return s.inner; });
  }
  util::Result<double> scale_factor() override {
    return get<double>("scale_factor", [](WindowState& s) { return s.scale; });
  }
  // Written out instead of using get because the answer belongs to the backend and not to the
  // window's state. An empty optional is a success that means no monitor is present.
  util::Result<std::optional<Monitor>> current_monitor() override {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    std::lock_guard lock(b->mutex_);
    if (!win_->state.exists) return util::fail("window not found");
    if (auto f = b->failing_ops_.find("current_monitor"); f != b->failing_ops_.end())
      return util::fail(f->second);
    return b->monitor_;
  }
  util::Result<void> set_size(LogicalSize size) override {
    PhysicalSize p;
    auto r = op("set_size", [&](WindowState& s) {
      // Logical to physical pixels, rounded to the nearest by adding a half before the cast cuts
      // the fraction: width 333 at scale 1.5 is 499.5, plus 0.5 is 500.
      p = PhysicalSize{static_cast<uint32_t>(size.width * s.scale + 0.5),
                       static_cast<uint32_t>(size.height * s.scale + 0.5)};
      s.inner = p;
    });
    // p is only filled when op ran the lambda, so a failed call must not announce it.
    if (r) fire_resize(p);
    return r;
  }
  util::Result<void> center() override {
    return op("center", [&](WindowState& s) { s.show_order.push_back("center"); });
  }
  util::Result<void> set_zoom(double factor) override {
    return op("set_zoom", [&](WindowState& s) { s.zoom = factor; });
  }
  // The checks sit in a block of their own so that the lock is released before load, which runs
  // the navigation hook and then locks again in commit.
  util::Result<void> navigate(const std::string& url) override {
    {
      auto b = backend_.lock();
      if (!b) return util::fail("window not found");
      std::lock_guard lock(b->mutex_);
      if (!win_->state.exists) return util::fail("window not found");
      if (auto f = b->failing_ops_.find("navigate"); f != b->failing_ops_.end()) return util::fail(f->second);
    }
    load(url);
    return {};
  }
  // No script is run. The call only succeeds or fails by the window's existence and a failure set
  // for "eval".
  util::Result<void> eval(const std::string&) override {
    return op("eval", [](WindowState&) {});
  }
  util::Result<std::string> url() override {
    return get<std::string>("url", [](WindowState& s) { return s.url; });
  }
  // Picks cookies by host alone; path and other attributes play no part. An address that does not
  // parse or has no host gives an empty list, not an error.
  util::Result<std::vector<Cookie>> cookies_for_url(const std::string& url) override {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    auto parsed = util::parse_url(url);
    std::lock_guard lock(b->mutex_);
    std::vector<Cookie> out;
    for (const auto& c : b->cookies_) {
      if (!parsed || !parsed->host) continue;
      std::string host = *parsed->host;
      std::string domain = c.domain;
      if (!domain.empty() && domain[0] == '.') domain = domain.substr(1);
      // The added dot keeps the match on whole labels: a cookie for ".example.com" goes to
      // "example.com" and "app.example.com" but not to "badexample.com".
      if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) out.push_back(c);
    }
    return out;
  }
  util::Result<void> delete_cookie(const Cookie& cookie) override {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    std::lock_guard lock(b->mutex_);
    // Name, domain and path together identify a cookie, and the value is ignored. Duplicates go
    // together, and finding none is still a success.
    std::erase_if(b->cookies_, [&](const Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    return {};
  }
  util::Result<bool> is_visible() override {
    return get<bool>("is_visible", [](WindowState& s) { return s.visible; });
  }
  util::Result<bool> is_minimized() override {
    return get<bool>("is_minimized", [](WindowState& s) { return s.minimized; });
  }
  util::Result<void> deliver_event(const std::string& delivery_json) override {
    std::string event;
    std::vector<int64_t> handlers;
    util::Json payload = delivered_payload(delivery_json, event, handlers);
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    {
      std::lock_guard lock(b->mutex_);
      if (!win_->state.exists) return util::fail("window not found");
      if (auto f = b->failing_ops_.find("deliver_event"); f != b->failing_ops_.end())
        return util::fail(f->second);
      // Deliveries are appended and kept for the life of the record, so wait_event can also find
      // one that came before the wait began.
      win_->state.events.push_back({event, payload, std::chrono::steady_clock::now()});
    }
    b->cv_.notify_all();
    return {};
  }

  // Takes no lock, because message_box calls it while holding mutex_.
  std::string label() const { return win_->state.config.label; }

  // A navigation as the web view sees it: through the hooks, then committed.
  bool load(const std::string& url) {
    // The hook decides before anything is recorded, so a refused address leaves url, key and
    // navigations unchanged.
    if (win_->hooks.on_navigation && !win_->hooks.on_navigation(NavigationRequest{url, true})) return false;
    auto b = backend_.lock();
    if (!b) return false;
    bool local = false;
    std::string prefix = std::string(kLocalScheme) + "://" + kLocalHost;
    if (url.starts_with(prefix) && b->assets_) {
      std::string path = url.substr(prefix.size());
      // Assets are looked up by path with its leading slash and without query or fragment:
      // "/index.html?tab=2#top" becomes "/index.html". An address on the local host that names no
      // asset is committed as not local.
      if (auto q = path.find_first_of("?#"); q != std::string::npos) path = path.substr(0, q);
      local = b->assets_->count(path) > 0;
    }
    b->commit(*win_, url, local);
    return true;
  }

  // Posts the notice instead of calling the hook, so it runs on the main thread after the window
  // call has returned. Once quit() was called the post is refused and the notice is dropped.
  void fire_resize(PhysicalSize size) {
    auto b = backend_.lock();
    if (!b) return;
    auto win = win_;
    b->post([win, size] {
      WindowEvent e;
      e.kind = WindowEventKind::Resized;
      e.size = size;
      // The window may have been closed between the post and this job, and a closed one gets no
      // resize.
      if (win->state.exists && win->hooks.on_event) win->hooks.on_event(e);
    });
  }

 private:
  // Runs f on the state with mutex_ held, so f must neither call a hook nor anything that locks.
  // When the window is gone or a failure is set for name, f is not run and the state stays as it
  // was.
  template <class F>
  util::Result<void> op(const std::string& name, F f) {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    std::lock_guard lock(b->mutex_);
    if (!win_->state.exists) return util::fail("window not found");
    if (auto it = b->failing_ops_.find(name); it != b->failing_ops_.end()) return util::fail(it->second);
    f(win_->state);
    return {};
  }
  // The reading twin of op: the value is taken under the lock, so it fits one moment of the state.
  template <class T, class F>
  util::Result<T> get(const std::string& name, F f) {
    auto b = backend_.lock();
    if (!b) return util::fail("window not found");
    std::lock_guard lock(b->mutex_);
    if (!win_->state.exists) return util::fail("window not found");
    if (auto it = b->failing_ops_.find(name); it != b->failing_ops_.end()) return util::fail(it->second);
    return f(win_->state);
  }

  std::weak_ptr<HeadlessBackend> backend_;
  std::shared_ptr<HeadlessBackend::Win> win_;
};

HeadlessBackend::HeadlessBackend() {
  // Scale 1.0 makes logical and physical sizes agree until a test sets another monitor or scale.
  monitor_ = Monitor{{0, 0}, {1920, 1040}, 1.0};
}
HeadlessBackend::~HeadlessBackend() = default;

std::shared_ptr<HeadlessBackend> make_headless_backend() {
  return std::make_shared<HeadlessBackend>();
}

util::Result<void> HeadlessBackend::init(const BackendSetup& setup) {
  std::lock_guard lock(mutex_);
  // Only a pointer to the assets is kept, so the map must live as long as pages are loaded.
  assets_ = setup.assets;
  data_dir_ = setup.data_dir;
  return {};
}

// Makes the calling thread the main thread and works through the queue until quit. Jobs run one at
// a time in the order they were posted.
void HeadlessBackend::run() {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // Leaves only once the queue is empty, so jobs accepted before quit() still run. The loop
      // cannot be kept going by them, since post refuses new ones from then on.
      if (queue_.empty() && quit_) break;
      // The job is moved out and run without the lock, because it may post further jobs or call
      // methods that lock.
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // One throwing job is logged and the loop goes on; otherwise the exception would leave run()
    // and strand the jobs behind it.
    try {
      job();
    } catch (...) {
      util::log_line(util::LogLevel::error,
                     fmt::format("a job on the main thread threw: {}", util::current_exception_text()));
    }
    // Jobs can change state that a waiting thread's condition depends on, so waiters look again
    // after each one.
    cv_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

void HeadlessBackend::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
}

// True means queued, not run. Before run() starts, jobs are accepted and wait for it.
bool HeadlessBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || quit_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  // False for every thread while the loop is not running, even for the one that will later call
  // run().
  return running_ && std::this_thread::get_id() == main_thread_;
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::string HeadlessBackend::app_page_url(const std::string& page) const {
  // load cuts scheme and host off again, so "index.html" comes back as the asset path
  // "/index.html"; page is given without a leading slash.
  return fmt::format("{}://{}/{}", kLocalScheme, kLocalHost, page);
}

// Records the window, asks for its page API, then posts the first load. A failure set for
// "create_window" returns before the record enters the map. A label used again replaces the
// earlier record in windows_.
util::Result<std::shared_ptr<WindowBackend>> HeadlessBackend::create_window(const WindowConfig& config,
                                                                            const std::string& url,
                                                                            WindowHooks hooks) {
  auto win = std::make_shared<Win>();
  win->hooks = std::move(hooks);
  {
    std::lock_guard lock(mutex_);
    if (auto f = failing_ops_.find("create_window"); f != failing_ops_.end()) return util::fail(f->second);
    win->state.exists = true;
    win->state.config = config;
    win->state.visible = config.visible;
    win->state.title = config.title;
    // The scale is read from the monitor once, here; without a monitor it is 1.0.
    win->state.scale = monitor_ ? monitor_->scale_factor : 1.0;
    win->state.inner = PhysicalSize{static_cast<uint32_t>(config.width * win->state.scale + 0.5),
                                    static_cast<uint32_t>(config.height * win->state.scale + 0.5)};
    windows_[config.label] = win;
  }
  // Must come before the load is posted, since commit builds the document's script from page_api.
  // The hook runs outside the lock.
  if (win->hooks.page_api) win->page_api = win->hooks.page_api();
  auto w = std::make_shared<HeadlessWindow>(weak_from_this(), win);
  // The first page loads once the window exists, as a real web view does.
  std::weak_ptr<HeadlessWindow> weak = w;
  // The job holds the handle weakly, so if the caller drops the window before the loop gets here,
  // nothing is loaded.
  post([weak, url] {
    if (auto x = weak.lock()) x->load(url);
  });
  return std::shared_ptr<WindowBackend>(w);
}

util::Result<void> HeadlessBackend::create_tray(const std::string& id, const std::string& tooltip,
                                                const Icon& icon, const std::vector<TrayMenuItem>& items,
                                                TrayHooks hooks) {
  std::lock_guard lock(mutex_);
  if (auto f = failing_ops_.find("create_tray"); f != failing_ops_.end()) return util::fail(f->second);
  tray_ = TrayState{true, id, tooltip, items, icon};
  tray_hooks_ = std::move(hooks);
  return {};
}

bool HeadlessBackend::tray_shown() {
  std::lock_guard lock(mutex_);
  return tray_.exists && tray_host_;
}

void HeadlessBackend::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

// Answers at once instead of blocking: the box is recorded, then the oldest queued answer is used
// up, or the fallback when none is left. With queued answers 6 and 7, the first box gets 6, the
// second 7 and the third the fallback.
uint32_t HeadlessBackend::message_box(WindowBackend* owner, const std::string& title, const std::string& text,
                                      uint32_t flags) {
  uint32_t answer;
  {
    std::lock_guard lock(mutex_);
    MessageBoxRecord rec{"", title, text, flags};
    // The cast gives null for a null owner, which leaves the recorded owner empty.
    if (auto* hw = dynamic_cast<HeadlessWindow*>(owner)) rec.owner = hw->label();
    boxes_.push_back(rec);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    } else {
      answer = fallback_answer_;
    }
  }
  cv_.notify_all();
  return answer;
}

util::Result<void> HeadlessBackend::show_toast(const ToastRequest& toast) {
  std::lock_guard lock(mutex_);
  // A failing toast is not added to the list, so toasts() holds only those that went through.
  if (toast_error_) return util::fail(*toast_error_);
  toasts_.push_back(toast);
  return {};
}

// ---- the test's side ----

std::shared_ptr<HeadlessBackend::Win> HeadlessBackend::find(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Posts a page call to the main thread and returns the slot its answer will land in. Caller and
// answer callback share the slot, so an answer that comes after wait_call gave up still writes to
// live memory.
std::shared_ptr<std::optional<CallResult>> HeadlessBackend::send_page_message(
    const std::string& label, std::string text, std::optional<PageOrigin> origin) {
  auto slot = std::make_shared<std::optional<CallResult>>();
  auto self = shared_from_this();
  auto answer = [self, slot](CallResult c) {
    {
      std::lock_guard lock(self->mutex_);
      *slot = std::move(c);
    }
    self->cv_.notify_all();
  };
  post([self, label, text, origin, answer] {
    auto win = self->find(label);
    if (!win || !win->state.exists || !win->hooks.on_page_message) {
      answer(CallResult{false, util::Json("no such window"), true});
      return;
    }
    // Without an explicit origin, the page's address is read when the job runs, so navigations
    // queued ahead of it count.
    PageOrigin o = origin ? *origin : PageOrigin{win->state.local, win->state.url};
    win->hooks.on_page_message(PageMessage{text, o, [answer](const std::string& reply) {
                                             auto r = util::parse_json_strict(reply);
                                             CallResult c;
                                             c.answered = true;
                                             // A reply of {"ok":5} gives ok with value 5, and
                                             // {"err":"denied"} gives a rejection with value
                                             // "denied". A reply that does not parse counts as
                                             // answered, not ok, with a null value.
                                             c.ok = r && r->contains("ok");
                                             if (r) c.value = c.ok ? (*r)["ok"] : (*r)["err"];
                                             answer(std::move(c));
                                           }});
  });
  return slot;
}

// Waits under the mutex that the answer callback holds while it writes the slot. Called on the
// main thread it would hold up the very loop that must produce the answer. At the deadline
// answered is false, which tells a timeout from a rejection.
CallResult HeadlessBackend::wait_call(const std::shared_ptr<std::optional<CallResult>>& slot,
                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return slot->has_value(); });
  if (!slot->has_value()) return CallResult{false, util::Json("no answer before the deadline"), false};
  return **slot;
}

namespace {
std::string page_message(const std::string& command, const std::optional<std::string>& key,
                         const char* member, util::Json value) {
  util::Json msg = util::Json::object();
  msg["cmd"] = command;
  // An empty key is left out altogether, so a test that passes "" sends a message with no "key"
  // member. The same happens for a window whose first document has not been committed yet.
  if (key && !key->empty()) msg["key"] = *key;
  // Added last on purpose: invoke_args_text counts on this member ending the text.
  msg[member] = std::move(value);
  return util::to_compact_json(msg);
}
}  // namespace

void HeadlessBackend::commit(Win& win, const std::string& url, bool local) {
  {
    // The address and the document's key change together: a caller that
    // sees the new address must also get the key that document accepts.
    std::lock_guard lock(mutex_);
    win.state.url = url;
    win.state.local = local;
    win.state.navigations.push_back(url);
    // Made where the document starts, as the gtk backend's web process does.
    win.state.document_key.clear();
    // 32 random bytes make 64 hex digits, new for each document, so the key of the page before no
    // longer matches.
    util::hex_lower(util::random_bytes(32), win.state.document_key);
    win.state.page_script = with_document_key(win.page_api, win.state.document_key);
  }
  // The hooks run after the lock is released and in this order: first the address, then the key.
  // By then the state already shows both.
  if (win.hooks.on_page_committed) win.hooks.on_page_committed(url);
  if (win.hooks.on_document_key) win.hooks.on_document_key(document_key_of(win));
}

std::string HeadlessBackend::document_key_of(Win& win) {
  std::lock_guard lock(mutex_);
  return win.state.document_key;
}

std::string HeadlessBackend::document_key(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::string() : it->second->state.document_key;
}

// The key is read now on the calling thread, while the origin is read when the job runs. A
// navigation committed in between leaves the message with the earlier document's key.
std::shared_ptr<std::optional<CallResult>> HeadlessBackend::invoke_async(const std::string& label,
                                                                         const std::string& command,
                                                                         util::Json args,
                                                                         std::optional<PageOrigin> origin) {
  return send_page_message(label, page_message(command, document_key(label), "args", std::move(args)),
                           origin);
}

CallResult HeadlessBackend::invoke(const std::string& label, const std::string& command, util::Json args,
                                   std::optional<PageOrigin> origin, std::optional<std::string> key,
                                   std::chrono::milliseconds timeout) {
  // A key given by the caller, even a wrong one, is sent as it is; only a missing one is replaced
  // by the current document's.
  auto text = page_message(command, key ? key : std::optional<std::string>(document_key(label)), "args",
                           std::move(args));
  return wait_call(send_page_message(label, std::move(text), origin), timeout);
}

CallResult HeadlessBackend::invoke_args_text(const std::string& label, const std::string& command,
                                             const std::string& args_text) {
  // The message built around the text as it stands (a JSON value can hold no
  // key twice; a page's text can).
  std::string text = page_message(command, document_key(label), "args", util::Json(nullptr));
  // Cuts the closing null} and puts the raw text in its place: {"cmd":"x","args":null} with
  // {"a":1,"a":2} becomes {"cmd":"x","args":{"a":1,"a":2}}. This holds only while "args" is
  // written last.
  text.resize(text.size() - std::string_view("null}").size());
  text += args_text + "}";
  return wait_call(send_page_message(label, std::move(text), std::nullopt), std::chrono::seconds(30));
}

CallResult HeadlessBackend::invoke_bytes(const std::string& label, const std::string& command,
                                         std::string bytes, std::optional<PageOrigin> origin) {
  auto text = page_message(command, document_key(label), "bytes", util::Json(std::move(bytes)));
  return wait_call(send_page_message(label, std::move(text), origin), std::chrono::seconds(30));
}

CallResult HeadlessBackend::listen(const std::string& label, const std::string& event,
                                   std::optional<PageOrigin> origin) {
  // Shared by all backends in the process, so handler ids do not repeat between them; atomic
  // because tests may listen from several threads.
  static std::atomic<int64_t> next{1};
  util::Json args = util::Json::object();
  args["event"] = event;
  args["handler"] = next++;
  return invoke(label, "plugin:event|listen", args, origin);
}

// Searches the window's history from the start, so a matching event that came earlier is returned
// at once, and a repeated call with the same condition finds the same one. An empty result means
// the deadline passed.
std::optional<DeliveredEvent> HeadlessBackend::wait_event(const std::string& label, const std::string& event,
                                                          std::function<bool(const util::Json&)> pred,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<DeliveredEvent> found;
  cv_.wait_for(lock, timeout, [&] {
    auto it = windows_.find(label);
    // An unknown label is not an error: the wait goes on, and the window may still be created
    // meanwhile.
    if (it == windows_.end()) return false;
    for (auto& e : it->second->state.events) {
      // pred runs with mutex_ held, so it must not call the backend.
      if (e.event == event && (!pred || pred(e.payload))) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<DeliveredEvent> HeadlessBackend::events(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<DeliveredEvent>{} : it->second->state.events;
}

// Returns a copy, a snapshot that later changes do not touch. An unknown label gives a default
// state, whose exists is false.
WindowState HeadlessBackend::window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return WindowState{};
  return it->second->state;
}

std::vector<std::string> HeadlessBackend::window_labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [l, w] : windows_)
    if (w->state.exists) out.push_back(l);
  return out;
}

// Closes as a user would: the window is asked first, and unlike HeadlessWindow::close it can
// refuse.
void HeadlessBackend::request_close(const std::string& label) {
  auto self = shared_from_this();
  run_on_main_sync([self, label] {
    auto win = self->find(label);
    if (!win || !win->state.exists) return;
    WindowEvent e;
    e.kind = WindowEventKind::CloseRequested;
    if (win->hooks.on_event) win->hooks.on_event(e);
    // The hook leaves its refusal behind this pointer. When it is set, the window stays as it was
    // and no Destroyed follows.
    if (*e.prevent_close) return;
    {
      std::lock_guard lock(self->mutex_);
      win->state.exists = false;
      win->state.visible = false;
    }
    WindowEvent d;
    d.kind = WindowEventKind::Destroyed;
    if (win->hooks.on_event) win->hooks.on_event(d);
  });
}

// The size is already in physical pixels, so no scale is applied. The event is fired directly,
// since this runs on the main thread, and the caller returns after the hook has seen it.
void HeadlessBackend::resize(const std::string& label, PhysicalSize size) {
  auto self = shared_from_this();
  run_on_main_sync([self, label, size] {
    auto win = self->find(label);
    if (!win || !win->state.exists) return;
    {
      std::lock_guard lock(self->mutex_);
      win->state.inner = size;
    }
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = size;
    if (win->hooks.on_event) win->hooks.on_event(e);
  });
}

// Leaves the physical size alone: a window 1000 pixels wide at scale 1 is still 1000 wide at scale
// 2. Later set_size calls use the new scale.
void HeadlessBackend::set_scale(const std::string& label, double scale) {
  auto self = shared_from_this();
  run_on_main_sync([self, label, scale] {
    auto win = self->find(label);
    if (!win || !win->state.exists) return;
    {
      std::lock_guard lock(self->mutex_);
      win->state.scale = scale;
    }
    WindowEvent e;
    e.kind = WindowEventKind::ScaleFactorChanged;
    e.scale_factor = scale;
    if (win->hooks.on_event) win->hooks.on_event(e);
  });
}

// Windows that exist keep their scale; only those created afterwards take it from this monitor.
void HeadlessBackend::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

bool HeadlessBackend::page_navigates(const std::string& label, const std::string& url,
                                     std::chrono::milliseconds timeout, bool may_open_externally) {
  // The job owns what it touches: after the deadline this frame is gone.
  auto allowed = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  run_on_main_sync(
      [self, label, url, allowed, may_open_externally] {
        auto win = self->find(label);
        if (!win || !win->state.exists) return;
        // A window without a navigation hook allows the address.
        const bool ok = !win->hooks.on_navigation ||
                        win->hooks.on_navigation(NavigationRequest{url, may_open_externally});
        allowed->store(ok);
        if (!ok) return;
        // Commits the page as not local whatever its address, so calls it makes later carry a
        // non-local origin by default.
        self->commit(*win, url, false);
      },
      timeout);
  return allowed->load();
}

// Plays both steps of a download through the hook without writing a file. The result is empty when
// the window or hook is missing, the hook refuses, succeed is false or the deadline passes.
std::optional<std::string> HeadlessBackend::download(const std::string& label, const std::string& url,
                                                     const std::string& suggested_name, bool succeed,
                                                     std::chrono::milliseconds timeout) {
  // Held by both the job and this call, with a mutex of its own, so the job never refers to this
  // frame.
  struct Outcome {
    std::mutex mutex;
    std::optional<std::string> path;
  };
  auto outcome = std::make_shared<Outcome>();
  auto self = shared_from_this();
  run_on_main_sync(
      [self, label, url, suggested_name, succeed, outcome] {
        auto win = self->find(label);
        if (!win || !win->state.exists || !win->hooks.on_download) return;
        DownloadEvent req;
        req.kind = DownloadEvent::Kind::Requested;
        req.url = url;
        req.destination = suggested_name;
        // The hook may rewrite the suggested name, and what it leaves in destination is the final
        // path. Clearing it refuses the download just as answering false does.
        if (!win->hooks.on_download(req) || !req.destination) return;
        DownloadEvent done;
        done.kind = DownloadEvent::Kind::Finished;
        done.url = url;
        done.destination = req.destination;
        done.success = succeed;
        // The hook hears of the end whether or not the download succeeded; the path is only kept
        // on success.
        win->hooks.on_download(done);
        if (!succeed) return;
        std::lock_guard lock(outcome->mutex);
        outcome->path = req.destination;
      },
      timeout);
  std::lock_guard lock(outcome->mutex);
  return outcome->path;
}

void HeadlessBackend::queue_message_box_answer(uint32_t answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(answer);
}

void HeadlessBackend::set_message_box_fallback(uint32_t answer) {
  std::lock_guard lock(mutex_);
  fallback_answer_ = answer;
}

std::vector<MessageBoxRecord> HeadlessBackend::message_boxes() {
  std::lock_guard lock(mutex_);
  return boxes_;
}

// count starts at 1 and must be at least that: 2 waits until two boxes have been shown since the
// start and returns the second. Boxes shown before the call count too.
std::optional<MessageBoxRecord> HeadlessBackend::wait_message_box(size_t count,
                                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return boxes_.size() >= count; })) return std::nullopt;
  return boxes_[count - 1];
}

std::vector<ToastRequest> HeadlessBackend::toasts() {
  std::lock_guard lock(mutex_);
  return toasts_;
}

void HeadlessBackend::fail_toasts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  toast_error_ = std::move(error);
}

HeadlessBackend::TrayState HeadlessBackend::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

// The id goes to the hook as given, without a look at the tray's items.
void HeadlessBackend::click_tray_item(const std::string& id) {
  auto self = shared_from_this();
  run_on_main_sync([self, id] {
    TrayHooks h;
    {
      std::lock_guard lock(self->mutex_);
      // Copied under the lock and called after it, so a menu handler may show a message box or
      // replace the tray.
      h = self->tray_hooks_;
    }
    if (h.on_menu) h.on_menu(id);
  });
}

void HeadlessBackend::tray_icon_event(const TrayIconEvent& event) {
  auto self = shared_from_this();
  run_on_main_sync([self, event] {
    TrayHooks h;
    {
      std::lock_guard lock(self->mutex_);
      h = self->tray_hooks_;
    }
    if (h.on_icon) h.on_icon(event);
  });
}

void HeadlessBackend::set_cookie(const Cookie& cookie) {
  std::lock_guard lock(mutex_);
  // Appends without replacing, so setting a cookie twice keeps both entries until delete_cookie
  // removes them.
  cookies_.push_back(cookie);
}

std::vector<Cookie> HeadlessBackend::all_cookies() {
  std::lock_guard lock(mutex_);
  return cookies_;
}

// op is the method's name as passed to op and get, or "create_window" or "create_tray". The
// failure stays in force for all windows until it is cleared with an empty error.
void HeadlessBackend::fail_window_op(const std::string& op, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error)
    failing_ops_[op] = *error;
  else
    failing_ops_.erase(op);
}

bool HeadlessBackend::run_on_main_sync(std::function<void()> fn, std::chrono::milliseconds timeout) {
  // On the main thread fn runs at once and the timeout plays no part; waiting for a queued job
  // here would stop the loop that has to run it.
  if (on_main_thread()) {
    fn();
    return true;
  }
  // A job the deadline cancels never runs later.
  auto job = std::make_shared<MainJob>();
  if (!post(MainJob::wrap(job, std::move(fn)))) return false;
  return job->wait_for(timeout) == MainJob::State::done;
}

std::optional<std::string> HeadlessBackend::data_dir() const {
  std::lock_guard lock(mutex_);
  return data_dir_;
}

}  // namespace framework::headless
