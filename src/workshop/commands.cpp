// The workshop maps' commands (not built yet).
#include "commands/registry.h"
#include "workshop/workshop.h"

namespace workshop {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("sync_workshop", CommandMode::async, [](CommandCall&) { return mavren::not_yet(); });
  registry.add("workshop_status", CommandMode::sync, [](CommandCall&) { return mavren::not_yet(); });
}

}  // namespace workshop
