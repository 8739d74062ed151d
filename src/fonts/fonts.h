// The game's font packs: the published packs, the player's own imported ones
// and the pack in use. Not built yet: its commands read their arguments in
// full, then answer the placeholder.
#pragma once

namespace mavren {
class CommandRegistry;
}

namespace fonts {

void register_commands(mavren::CommandRegistry& registry);

}  // namespace fonts
