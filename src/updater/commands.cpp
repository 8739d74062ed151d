// The launcher's self-update commands (not built yet).
#include "commands/registry.h"
#include "updater/updater.h"

namespace updater {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("launcher_update_status", CommandMode::sync, [](CommandCall&) { return mavren::not_yet(); });
  registry.add("install_launcher_update", CommandMode::async, [](CommandCall&) { return mavren::not_yet(); });
}

}  // namespace updater
