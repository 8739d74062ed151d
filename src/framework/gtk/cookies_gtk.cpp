// Reading and deleting a web view's cookies. WebKit answers asynchronously
// from its network process; the core wants an answer now, so the main
// context runs (other callbacks included) until WebKit answers or 5 s pass.
#include <libsoup/soup.h>

#include "framework/gtk/gtk_shared.h"

namespace framework::gtk {

namespace {

constexpr int kCookieTimeoutMs = 5000;

// Shared by the waiting caller and WebKit's callback, which may come after
// the caller gave up.
struct CookieCall {
  bool done = false;
  GList* cookies = nullptr;  // of SoupCookie*, owned
  bool deleted = false;
  GCancellable* cancellable = g_cancellable_new();

  ~CookieCall() {
    g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    g_object_unref(cancellable);
  }
};

using CallRef = std::shared_ptr<CookieCall>;

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// Waits for `call`, keeping the web view (and so its data manager) alive.
bool wait_for(WebKitWebView* view, const CallRef& call) {
  g_object_ref(view);
  const bool answered = iterate_until([&] { return call->done; }, kCookieTimeoutMs);
  if (!answered) g_cancellable_cancel(call->cancellable);
  g_object_unref(view);
  return answered;
}

}  // namespace

util::Result<std::vector<Cookie>> read_cookies(WebKitWebView* view, const std::string& url) {
  WebKitCookieManager* manager = cookie_manager_of(view);
  if (!manager) return util::fail("the cookie store is not available");
  auto call = std::make_shared<CookieCall>();
  webkit_cookie_manager_get_cookies(
      manager, url.c_str(), call->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
        (*ref)->cookies =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        (*ref)->done = true;
      },
      new CallRef(call));
  if (!wait_for(view, call)) return util::fail("the cookie store did not answer");

  std::vector<Cookie> cookies;
  for (GList* item = call->cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    const char* name = soup_cookie_get_name(cookie);
    const char* value = soup_cookie_get_value(cookie);
    const char* domain = soup_cookie_get_domain(cookie);
    const char* path = soup_cookie_get_path(cookie);
    cookies.push_back(Cookie{name ? name : "", value ? value : "", domain ? domain : "", path ? path : ""});
  }
  return cookies;
}

namespace {

// WebKit deletes only the stored cookie that equals this one, value included.
util::Result<void> delete_exact(WebKitWebView* view, WebKitCookieManager* manager, const Cookie& cookie) {
  SoupCookie* target = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                       cookie.path.empty() ? "/" : cookie.path.c_str(), -1);
  auto call = std::make_shared<CookieCall>();
  webkit_cookie_manager_delete_cookie(
      manager, target, call->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<CallRef> ref(static_cast<CallRef*>(data));
        (*ref)->deleted =
            webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        (*ref)->done = true;
      },
      new CallRef(call));
  soup_cookie_free(target);
  if (!wait_for(view, call)) return util::fail("the cookie store did not answer");
  if (!call->deleted) return util::fail("the cookie could not be deleted");
  return {};
}

}  // namespace

// A deletion names a cookie by name, domain and path, whatever its value (as
// the headless jar does), so the stored ones are looked up first.
util::Result<void> remove_cookie(WebKitWebView* view, const Cookie& cookie) {
  WebKitCookieManager* manager = cookie_manager_of(view);
  if (!manager) return util::fail("the cookie store is not available");
  const std::string path = cookie.path.empty() ? "/" : cookie.path;
  std::string_view host = cookie.domain;
  if (host.starts_with('.')) host.remove_prefix(1);
  if (host.empty()) return util::fail("the cookie has no domain");
  // An https address sees secure cookies and the others alike.
  auto stored = read_cookies(view, "https://" + std::string(host) + path);
  if (!stored) return std::unexpected(stored.error());
  for (const Cookie& c : *stored) {
    if (c.name != cookie.name || c.domain != cookie.domain || c.path != path) continue;
    if (auto r = delete_exact(view, manager, c); !r) return r;
  }
  return {};
}

}  // namespace framework::gtk
