// The launcher's self-update. Until the update check lands, the auto-update
// thread only keeps its schedule.
#pragma once

#include <stop_token>

#include "framework/app.h"

namespace updater {

// The auto-update thread's body; returns only when `stop` is requested.
void run_auto_update_loop(framework::AppHandle app, std::stop_token stop);

}  // namespace updater
