// The navigation guard and the external-link allow-list.
#include <algorithm>

#include "deep_links/deep_links.h"
#include "framework/backend.h"
#include "platform/shell.h"
#include "platform/thread.h"
#include "shell/shell.h"

namespace mavren {

namespace {

// The closing slash matters: "/openid/login" matches, "/openidx" does not.
constexpr std::string_view kOpenIdPrefix = "/openid/";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

bool matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_allowed_navigation(const ServiceConfig& config, std::string_view text) {
  auto url = util::parse_url(text);
  // Text that does not parse is refused, since no rule below could be checked on it.
  if (!url) return false;
  // The embedded pages, whatever the path.
  if (url->scheme == framework::kLocalScheme) return true;
  if (url->scheme == "http" && url->host == kLocalHttpHost) return true;
  // Steam's OpenID sign-in, on the community host itself only.
  if (url->scheme == "https" && url->host == kSteamCommunityHost &&
      url->pathname().starts_with(kOpenIdPrefix))
    return true;
  return mavren::same_origin(*url, config.site_url) || mavren::same_origin(*url, config.api_url);
}

std::optional<util::Url> is_allowed_external_url(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url || !url->host) return std::nullopt;
  // kExternalDomains is in lower case and matches_domain compares bytes, so the host is lowered
  // first.
  std::string host = ascii_lower(*url->host);
  bool listed =
      std::ranges::any_of(kExternalDomains, [&](std::string_view d) { return matches_domain(host, d); });
  if (!listed) return std::nullopt;
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty()) return std::nullopt;
  return url;
}

bool on_navigation(const ServiceConfig& config, const std::string& url) {
  if (is_allowed_navigation(config, url)) return true;
  // The shell gets the parsed link's href, not the raw text. Whether or not it opens, the load
  // here is refused.
  if (auto external = is_allowed_external_url(url)) {
    platform::run_detached([href = external->href()] { (void)platform::shell_open(href); });
  }
  return false;
}

}  // namespace mavren
