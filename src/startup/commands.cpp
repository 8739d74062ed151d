/*
 * Builds the launcher's command table by handing one registry to each module's registration
 * function in turn and returning it by value; build_app keeps a single copy alive, and its invoke
 * handler dispatches the calls from the window through that copy.
 */
#include "startup/commands.h"

#include "auth/auth.h"
#include "fonts/fonts.h"
#include "game/game.h"
#include "launch/launch.h"
#include "logs/logs.h"
#include "presence/presence.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "updater/updater.h"
#include "workshop/workshop.h"

namespace mavren {

CommandRegistry launcher_commands() {
  CommandRegistry registry;
  register_shell_commands(registry);
  settings::register_commands(registry);
  register_presence_commands(registry);
  logs::register_commands(registry);
  auth::register_commands(registry);
  game::register_commands(registry);
  register_launch_commands(registry);
  workshop::register_commands(registry);
  fonts::register_commands(registry);
  updater::register_commands(registry);
  return registry;
}

}  // namespace mavren
