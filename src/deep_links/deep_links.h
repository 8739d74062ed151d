// Three gates between the service's pages and the outside world: the
// deep-link router (mavren://open market links into window "main",
// mavren://auth sign-in callbacks to auth), the navigation guard that every
// web view asks before it loads anything, and the external-link allow-list
// (links that may leave for the system browser). The fourth gate, the
// download policy, is in downloads/downloads.h.
//
// Threads: the entry points are framework callbacks on the main thread; the
// pure checks may run on any thread. Opening a link in the browser runs on a
// short detached thread, so the event loop never
// waits for the desktop's helper programs. No state, no locks. Only the router
// writes log lines, and never the link itself (sign-in links carry codes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/types.h"
#include "service_config/service_config.h"
#include "util/url.h"

namespace mavren {

inline constexpr std::string_view kDeepLinkScheme = "mavren";
inline constexpr std::string_view kSteamCommunityHost = "steamcommunity.com";
// Domains whose https links may leave for the browser (the domain itself and
// every subdomain).
inline constexpr std::string_view kExternalDomains[] = {
    "discord.com",  "discord.gg", "steamcommunity.com", "steampowered.com",
    "steamdb.info", "faceit.com", "faceitfinder.com",   "csstats.gg",
};

// "/market", or "/market/sell?item=" followed by 1 to 10 ASCII digits that are
// not all "0".
bool is_market_path(std::string_view value);

// What the router does with one link.
struct DeepLinkRoute {
  enum class Kind { Market, SignIn, Rejected };
  Kind kind = Kind::Rejected;
  std::string target;  // Market: the page of the site to open
};
DeepLinkRoute route_deep_link(const ServiceConfig& config, std::string_view url);

// Each link in order: a market link navigates window "main" and shows it, a
// sign-in callback goes to auth and shows the window, anything else is a WARN.
void handle_deep_links(const framework::AppHandle& app, const ServiceConfig& config,
                       const std::vector<std::string>& urls);

// May the web view load `url` itself?
bool is_allowed_navigation(const ServiceConfig& config, std::string_view url);
// The navigation guard: true lets the load happen; anything refused is opened
// in the browser when the allow-list permits and `may_open_externally` (a
// frame's own load inside a page is not), and never loaded here.
bool on_navigation(const ServiceConfig& config, const std::string& url, bool may_open_externally = true);
// The parsed link when it is https, without user information, on one of
// kExternalDomains; none otherwise.
std::optional<util::Url> is_allowed_external_url(std::string_view text);

}  // namespace mavren
