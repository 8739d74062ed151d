// The workshop maps the service names for the player: download, check and
// progress events ("workshop-progress", workshop/progress.h). Not built yet:
// its commands answer the placeholder.
#pragma once

namespace mavren {
class CommandRegistry;
}

namespace workshop {

void register_commands(mavren::CommandRegistry& registry);

}  // namespace workshop
