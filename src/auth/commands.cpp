// Sign-in from the page.
#include "auth/auth.h"
#include "commands/registry.h"

namespace auth {

void register_commands(mavren::CommandRegistry& registry) {
  registry.add("start_launcher_login", mavren::CommandMode::sync,
               [](mavren::CommandCall& c) -> util::Result<util::Json> {
                 auto app = c.app();
                 auto state = app.state<AuthState>();
                 // Without a managed AuthState there is nowhere to keep the pending sign-in for
                 // the callback, so the call fails before any login page opens.
                 if (!state)
                   return util::fail(util::ErrorCode::unavailable, "Authorization state is unavailable");
                 return start_sign_in(app, *state, c.config);
               });
}

}  // namespace auth
