#include "auth/auth.h"

#include <fmt/format.h>

#include <filesystem>

#include "logs/logs.h"
#include "platform/atomic_file.h"
#include "util/url.h"

namespace auth {

// FIXME: browser sign-in arrives with the sign-in work; until then the command
// says plainly that this build cannot do it.
util::Result<util::Json> start_sign_in(const framework::AppHandle&, AuthState&) {
  return util::fail("This launcher build cannot do that yet.");
}

// FIXME: the code exchange arrives with the sign-in work. The link itself is
// never logged: it carries the sign-in code.
void handle_auth_callback(const framework::AppHandle&, const std::vector<std::string>& urls) {
  logs::write_line(logs::Level::Info, fmt::format("sign-in callback received ({} link)", urls.size()));
}

void clear_legacy_cookies_once(const framework::AppHandle& app, const mavren::ServiceConfig& config) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  std::filesystem::path marker = std::filesystem::path(*dir) / "legacy-cookies-cleared";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, ec)) || ec) return;
  auto window = app.get_window("main");
  if (!window) return;
  for (const std::string& base : {config.site_url, config.api_url}) {
    auto cookies = window->cookies_for_url(base + "/");
    if (!cookies) continue;
    for (const auto& c : *cookies) {
      if (c.name == "jwt_session" || c.name == "jwt_websocket_session") (void)window->delete_cookie(c);
    }
  }
  std::filesystem::create_directories(*dir, ec);
  (void)platform::write_file_atomic(marker, "1");
}

}  // namespace auth
