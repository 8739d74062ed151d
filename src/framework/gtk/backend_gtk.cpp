// The gtk backend's life: init (GTK, the web context and its data, our
// scheme), the event loop, post() and quit().
#include "framework/gtk/backend_gtk.h"

#include <exception>

#include "framework/app.h"
#include "framework/gtk/entry.h"
#include "framework/gtk/window_gtk.h"

namespace framework {

// Connects the framework to the default GLib main context and to one WebKit web context that its
// windows share. init() must succeed before create_window() can, and it fills the Shared state
// that windows, trays, message boxes and toasts draw on. Work posted from other threads becomes a
// GLib source recorded in the queue's pending set, and that source is either run by the loop or
// dropped by drop_pending(). Once quit() is called or run() ends, the queue stays closed, so later
// posts are refused and a second run() returns at once.
std::shared_ptr<Backend> make_gtk_backend() {
  return std::make_shared<gtk::GtkBackend>();
}

namespace gtk {

namespace {

// The job holds the queue by shared_ptr, so the mutex that run_posted locks exists for as long as
// the source does.
struct PostedJob {
  std::shared_ptr<PostQueue> queue;
  // Serves as the key into the pending set; the counted reference belongs to that set, not to the
  // job.
  GSource* source = nullptr;
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* job = static_cast<PostedJob*>(data);
  {
    // The lock covers only the bookkeeping. fn runs after it is released, because fn may call
    // post() or quit(), which take the same non-recursive mutex.
    std::lock_guard lock(job->queue->mutex);
    // Whoever removes the source from the set releases its reference. If drop_pending() has
    // already swapped the set out, erase returns 0 and the unref is left to it.
    if (job->queue->pending.erase(job->source) > 0) g_source_unref(job->source);
  }
  guarded("posted callback", job->fn);
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, after a run or through drop_pending(), so whatever
// fn captured is released either way.
void free_posted(gpointer data) {
  delete static_cast<PostedJob*>(data);
}

bool make_private_dir(const std::string& path) {
  return g_mkdir_with_parents(path.c_str(), 0700) == 0;
}

}  // namespace

// Callbacks are entered from GLib's C code, which an exception must not unwind through, so it is
// logged and swallowed here. An empty function is skipped.
void guarded(const char* where, const std::function<void()>& fn) {
  try {
    if (fn) fn();
  } catch (const std::exception& e) {
    g_warning("%s: %s", where, e.what());
  } catch (...) {
    g_warning("%s: unknown exception", where);
  }
}

Shared::~Shared() {
  for (auto& [path, bytes] : assets) g_bytes_unref(bytes);
  if (window_icon) g_object_unref(window_icon);
  if (context) g_object_unref(context);
}

GtkBackend::GtkBackend() : shared_(std::make_shared<Shared>()), queue_(std::make_shared<PostQueue>()) {
  // Until init() names it, the thread that built the backend is the main one.
  shared_->main_thread = std::this_thread::get_id();
}

GtkBackend::~GtkBackend() {
  // Unrun callbacks go first, while the trays and shared state they may refer to still exist.
  drop_pending();
  trays_.clear();
  if (shared_->context) {
    // Windows are given the shared state too, so the context can outlive this backend. The match
    // is by function alone; the null data argument is ignored.
    g_signal_handlers_disconnect_matched(shared_->context, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_download_started), nullptr);
  }
}

util::Result<void> GtkBackend::init(const BackendSetup& setup) {
  if (initialised_) return {};
  shared_->main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return util::fail("no display available");
  shared_->display = true;
  shared_->identifier = setup.identifier;
  if (setup.assets) {
    // g_bytes_new copies each page, so the setup's assets need not outlive init().
    for (const auto& [path, bytes] : *setup.assets)
      shared_->assets[path] = g_bytes_new(bytes.data(), bytes.size());
  }
  shared_->window_icon = pixbuf_from_icon(setup.default_window_icon);

  WebKitWebsiteDataManager* data_manager = nullptr;
  std::string cookie_file;
  // With base "/x" this gives "/x/data", "/x/cache" and "/x/data/cookies.sqlite". A missing or
  // empty folder selects the ephemeral manager and leaves cookie_file empty.
  if (setup.data_dir && !setup.data_dir->empty()) {
    const std::string& base = *setup.data_dir;
    const std::string data = base + "/data";
    const std::string cache = base + "/cache";
    if (!make_private_dir(data) || !make_private_dir(cache))
      return util::fail("the web view's data folder could not be created");
    data_manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr);
    cookie_file = data + "/cookies.sqlite";
  } else {
    // Without a data folder nothing is written anywhere.
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  shared_->context = webkit_web_context_new_with_website_data_manager(data_manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager);
  // WebKit keeps cookies in memory unless given a storage file, even when the data manager has a
  // base directory.
  if (!cookie_file.empty())
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  // The web context holds its own reference to the manager, so only the creation reference is
  // dropped.
  g_object_unref(data_manager);

  // Without it no page gets the bridge; the windows still open.
  shared_->page_extension = set_up_page_extension(shared_);

  // The handler gets a weak_ptr because Shared owns the context: a strong one would form a cycle
  // and ~Shared would never run. The last argument frees the heap-allocated weak_ptr.
  webkit_web_context_register_uri_scheme(shared_->context, kLocalScheme, handle_scheme_request,
                                         new std::weak_ptr<Shared>(shared_),
                                         [](gpointer p) { delete static_cast<std::weak_ptr<Shared>*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);

  g_signal_connect_data(
      shared_->context, "download-started", G_CALLBACK(on_download_started),
      new std::weak_ptr<Shared>(shared_),
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Shared>*>(p); }, GConnectFlags(0));

  initialised_ = true;
  return {};
}

void GtkBackend::run() {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;  // quit() came first
    // Created under the lock, so quit() sees either no loop and just closes the queue, or a loop
    // it can stop.
    loop_ = g_main_loop_new(nullptr, FALSE);
  }
  g_main_loop_run(loop_);
  {
    std::lock_guard lock(queue_->mutex);
    // Closing before drop_pending() means no new source can be queued after the set has been
    // emptied.
    queue_->closed = true;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  drop_pending();
}

void GtkBackend::quit() {
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  if (loop_) g_main_loop_quit(loop_);
}

bool GtkBackend::post(std::function<void()> fn) {
  std::lock_guard lock(queue_->mutex);
  if (queue_->closed) return false;
  // An idle source at default priority: queued behind what is already
  // pending, never run inline, and not starved by redraws.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* job = new PostedJob{queue_, source, std::move(fn)};
  g_source_set_callback(source, run_posted, job, free_posted);
  queue_->pending.insert(source);  // keeps the reference g_idle_source_new gave
  g_source_attach(source, nullptr);
  return true;
}

void GtkBackend::drop_pending() {
  // The set is swapped out under the lock and destroyed outside it, since a destructor of
  // something a callback captured might call post() and deadlock.
  std::unordered_set<GSource*> pending;
  {
    std::lock_guard lock(queue_->mutex);
    pending.swap(queue_->pending);
  }
  // Destroying the sources frees their callbacks, so whoever waits on one
  // learns it will never run instead of waiting forever.
  for (GSource* source : pending) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

bool GtkBackend::on_main_thread() const {
  return shared_->on_main_thread();
}

std::string GtkBackend::app_page_url(const std::string& page) const {
  // Leading slashes are stripped so that exactly one follows the host: "//index.html" and
  // "index.html" give the same address, and an empty page gives the root.
  std::string path = page;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return std::string(kLocalScheme) + "://" + kLocalHost + "/" + path;
}

std::string GtkBackend::local_scheme() const {
  return kLocalScheme;
}

util::Result<std::shared_ptr<WindowBackend>> GtkBackend::create_window(const WindowConfig& config,
                                                                       const std::string& url,
                                                                       WindowHooks hooks) {
  if (!shared_->display || !initialised_) return util::fail("no display available");
  return create_gtk_window(shared_, config, url, std::move(hooks));
}

util::Result<void> GtkBackend::create_tray(const std::string& id, const std::string& tooltip,
                                           const Icon& icon, const std::vector<TrayMenuItem>& items,
                                           TrayHooks hooks) {
  if (!shared_->display) return util::fail("no display available");
  auto tray = MAVREN_TRY(make_tray(*shared_, id, tooltip, icon, items, std::move(hooks)));
  // A tray with an id already in use replaces the old entry.
  trays_[id] = std::move(tray);
  return {};
}

bool GtkBackend::tray_shown() {
  return !trays_.empty() && tray_host_present();
}

uint32_t GtkBackend::message_box(WindowBackend* owner, const std::string& title, const std::string& text,
                                 uint32_t flags) {
  if (!shared_->display || !shared_->on_main_thread()) return 0;
  return run_message_box(*shared_, owner, title, text, flags);
}

util::Result<void> GtkBackend::show_toast(const ToastRequest& toast) {
  // notify_ready_ is passed by reference, so what send_toast records in it carries over to the
  // next toast.
  return send_toast(toast, shared_->identifier, notify_ready_);
}

}  // namespace gtk
}  // namespace framework
