// The launcher's self-update. Until the update check lands, the auto-update
// thread only keeps its schedule.
#pragma once

#include <stop_token>

#include "framework/app.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace updater {

// The auto-update thread's body; returns only when `stop` is requested.
void run_auto_update_loop(framework::AppHandle app, std::stop_token stop);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace updater
