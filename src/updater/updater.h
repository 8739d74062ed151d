// The launcher's self-update. Until the update check lands, the auto-update
// thread only keeps its schedule.
#pragma once

#include "framework/app.h"

namespace updater {

// The auto-update thread's body; never returns.
[[noreturn]] void run_auto_update_loop(framework::AppHandle app);

}  // namespace updater
