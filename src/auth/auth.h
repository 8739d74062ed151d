// Browser sign-in and the service's session cookies. The pending sign-in lives
// in the framework-managed AuthState; the callback arrives on the main thread
// through the deep-link router.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace auth {

struct PendingSignIn {
  std::string state;
  std::string code_verifier;
};

// The one pending browser sign-in.
struct AuthState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
};

// The body of start_launcher_login: answers {"opened":true} or one sentence.
util::Result<util::Json> start_sign_in(const framework::AppHandle& app, AuthState& state);

// A mavren://auth/... link from the deep-link router. Reports its outcome to
// window "main" itself; never fails towards the caller.
void handle_auth_callback(const framework::AppHandle& app, const std::vector<std::string>& urls);

// Clears the service's session cookies of window "main" once per profile
// (marker legacy-cookies-cleared in the roaming data folder).
void clear_legacy_cookies_once(const framework::AppHandle& app, const mavren::ServiceConfig& config);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace auth
