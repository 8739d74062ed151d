// Every command of the launcher: start-up asks each module to register its
// own. To route a new command, register it in its module's
// register_commands; a new module adds its call to launcher_commands().
#pragma once

#include "commands/registry.h"

namespace mavren {

// The registry with every module's commands. Built on each call; the program
// builds it once and keeps it for the whole process.
CommandRegistry launcher_commands();

}  // namespace mavren
