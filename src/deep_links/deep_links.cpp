#include "deep_links/deep_links.h"

#include <algorithm>

#include "auth/auth.h"
#include "logs/logs.h"
#include "shell/shell.h"

namespace mavren {

namespace {

constexpr std::string_view kMarket = "/market";
constexpr std::string_view kMarketSell = "/market/sell?item=";
constexpr size_t kMaxItemDigits = 10;

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// The market link's own shape, before its value is looked at: no port, no
// user information, no fragment, no path beyond "/".
bool is_bare_open_link(const util::Url& url) {
  if (url.scheme != kDeepLinkScheme || url.host != "open") return false;
  std::string path = url.pathname();
  if (!path.empty() && path != "/") return false;
  return !url.port && url.username.empty() && url.password.empty() && !url.fragment;
}

}  // namespace

bool is_market_path(std::string_view value) {
  if (value == kMarket) return true;
  if (!value.starts_with(kMarketSell)) return false;
  std::string_view item = value.substr(kMarketSell.size());
  if (item.empty() || item.size() > kMaxItemDigits) return false;
  if (!std::ranges::all_of(item, is_ascii_digit)) return false;
  // Leading zeros are fine, but the item number itself is never 0.
  return !std::ranges::all_of(item, [](char c) { return c == '0'; });
}

DeepLinkRoute route_deep_link(const ServiceConfig& config, std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return {};
  if (is_bare_open_link(*url)) {
    auto pairs = util::parse_form_urlencoded(url->query.value_or(""));
    if (pairs.size() == 1 && pairs[0].first == "path" && is_market_path(pairs[0].second)) {
      auto target = util::parse_url(config.site_url + pairs[0].second);
      if (target) return {DeepLinkRoute::Kind::Market, target->href()};
    }
    return {};
  }
  // The sign-in component checks the rest of the link itself.
  if (url->scheme == kDeepLinkScheme && url->host == "auth") return {DeepLinkRoute::Kind::SignIn, {}};
  return {};
}

void handle_deep_links(const framework::AppHandle& app, const ServiceConfig& config,
                       const std::vector<std::string>& urls) {
  for (const std::string& text : urls) {
    DeepLinkRoute route = route_deep_link(config, text);
    switch (route.kind) {
      case DeepLinkRoute::Kind::Market: {
        auto window = app.get_window("main");
        if (!window) break;
        if (window->navigate(route.target)) {
          show_main_window(app);
        } else {
          logs::write_line(logs::Level::Warn, "Market deep link could not navigate the launcher window");
        }
        break;
      }
      case DeepLinkRoute::Kind::SignIn:
        auth::handle_auth_callback(app, config, {text});
        show_main_window(app);
        break;
      case DeepLinkRoute::Kind::Rejected:
        // The link stays out of the log: it may carry anything, sign-in codes included.
        logs::write_line(logs::Level::Warn, "Rejected an unsupported launcher deep link");
        break;
    }
  }
}

}  // namespace mavren
