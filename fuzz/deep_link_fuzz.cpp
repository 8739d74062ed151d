// The deep-link router and the gates beside it, with the production defaults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/auth.h"
#include "deep_links/deep_links.h"
#include "downloads/downloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mavren::ServiceConfig config = [] {
    mavren::ServiceConfig c;
    c.site_url = "https://mavren.example";
    c.api_url = "https://api.mavren.example";
    return c;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto route = mavren::route_deep_link(config, text);
  // A market link only ever opens a page of the site.
  if (route.kind == mavren::DeepLinkRoute::Kind::Market && !route.target.starts_with(config.site_url + "/"))
    __builtin_trap();
  (void)mavren::is_market_path(text);
  (void)mavren::is_allowed_navigation(config, text);
  (void)mavren::is_allowed_external_url(text);
  (void)mavren::sanitize_file_name(text);
  // A sign-in link that passes holds two values within their bounds, and any
  // values make a script.
  if (auto callback = auth::read_sign_in_callback(std::string(text))) {
    for (const auto* v : {&callback->code, &callback->state})
      if (v->size() < auth::CALLBACK_VALUE_MIN || v->size() > auth::CALLBACK_VALUE_MAX) __builtin_trap();
    (void)auth::build_exchange_script(config, callback->code, callback->state,
                                      std::string(text.substr(0, 64)));
  }
  return 0;
}
