// Browser sign-in, and the service API client's options and the launcher
// headers of service requests.
//
// The sign-in opens the site's login page in the player's browser with a
// one-time state and an S256 code challenge, takes the code back through
// mavren://auth/callback, and has window "main"'s web view redeem it at the
// API, so that the API sets the session cookies there. The launcher keeps
// only the pending sign-in (AuthState, framework-managed), in memory. The
// page follows along through "launcher-auth-status".
//
// Threads: start_sign_in and handle_auth_callback run on the main thread
// (command dispatch, deep-link delivery); complete_sign_in runs as a runtime
// task and has the framework do the cookie and script work on the main
// thread. AuthState's mutex is held only to replace, clear or take the
// pending sign-in, never across the browser start, an emit or a task start,
// and never with another lock. std::mutex does not poison, so the
// "Authorization state is unavailable" roads have no way in here.
// add_launcher_headers, service_client_options and authorized_request may
// run on any thread. Nothing here logs: codes,
// states, verifiers, cookie values and the launcher key never reach a line.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace auth {

// ---- launcher headers --------------------------------------------------------

inline constexpr std::string_view LAUNCHER_KEY_HEADER = "X-Mavren-Launcher-Key";
inline constexpr std::string_view LAUNCHER_VERSION_HEADER = "X-Mavren-Launcher-Version";

// Adds "X-Mavren-Launcher-Key" (the key, put together anew at each call and
// never kept) and then "X-Mavren-Launcher-Version" (this build's version).
net::Request add_launcher_headers(net::Request request);

// ---- the service API client --------------------------------------------------

// The options every service API client starts from: `total_timeout` in all,
// no redirects followed, this configuration's CA file and connect-to entries;
// everything else as the HTTP client's defaults. Each operation builds its
// own client from them and changes what it needs (its body limits).
net::ClientOptions service_client_options(const mavren::ServiceConfig& config,
                                          std::chrono::milliseconds total_timeout);

// A request of `method` to `url` with the launcher headers and
// "Authorization: Bearer <token>", to be sent on the caller's service client.
net::Request authorized_request(std::string method, const std::string& url, const std::string& token);

// ---- sign-in -----------------------------------------------------------------

struct PendingSignIn {
  std::string state;
  std::string code_verifier;
};

// The one pending browser sign-in.
struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};

inline constexpr const char* AUTH_STATUS_EVENT = "launcher-auth-status";
inline constexpr size_t CALLBACK_VALUE_MIN = 43;
inline constexpr size_t CALLBACK_VALUE_MAX = 128;

// The body of start_launcher_login: a fresh state and verifier, the login
// page opened in the browser, "waiting" to window "main"; answers
// {"opened":true}, or the system's text when the browser cannot be opened.
util::Result<util::Json> start_sign_in(const framework::AppHandle& app, AuthState& state,
                                       const mavren::ServiceConfig& config);

// A sign-in link's code and state, after the checks of its shape, its query
// and the values' lengths; the error's sentence is the event's message.
struct SignInCallback {
  std::string code, state;
};
util::Result<SignInCallback> read_sign_in_callback(const std::string& url);

// Links of scheme mavren and host "auth" from the deep-link router, each
// checked on its own; every outcome is a "launcher-auth-status" event.
void handle_auth_callback(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                          const std::vector<std::string>& urls);

// The background task of an accepted callback: clears the session cookies of
// window "main" and hands its web view the exchange script.
void complete_sign_in(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                      const std::string& code, const std::string& state, const std::string& code_verifier);

// The page's code exchange: every value goes in as a JSON string literal.
std::string build_exchange_script(const mavren::ServiceConfig& config, const std::string& code,
                                  const std::string& state, const std::string& code_verifier);

// Deletes "jwt_session" and "jwt_websocket_session" (empty value, path "/")
// on the site's host, then on the API's host; a failed deletion is skipped.
void clear_session_cookies(const framework::Window& window, const mavren::ServiceConfig& config);

// Clears the session cookies of window "main" once per profile (marker
// legacy-cookies-cleared in the roaming data folder).
void clear_legacy_cookies_once(const framework::AppHandle& app, const mavren::ServiceConfig& config);

// The login page's address for a verifier and state (the S256 challenge).
std::string login_url(const mavren::ServiceConfig& config, const std::string& state,
                      const std::string& code_verifier);

// Equal bytes, compared without an early way out.
bool constant_time_equal(std::string_view a, std::string_view b);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace auth
