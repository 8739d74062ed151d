// The self-update commands of the page.
#include "commands/registry.h"
#include "updater/updater.h"

namespace updater {

// The status command runs in sync mode and just turns a snapshot into JSON. The install runs in
// async mode, and mavren::done makes its outcome the command's JSON result.
void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("launcher_update_status", CommandMode::sync, [](CommandCall&) -> util::Result<util::Json> {
    return to_json_value(update_status_snapshot());
  });
  registry.add("install_launcher_update", CommandMode::async,
               [](CommandCall& call) -> util::Result<util::Json> {
                 return mavren::done(install_launcher_update(call.app()));
               });
}

}  // namespace updater
