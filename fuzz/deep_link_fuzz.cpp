// The deep-link router and the gates beside it, with the production defaults.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deep_links/deep_links.h"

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
  return 0;
}
