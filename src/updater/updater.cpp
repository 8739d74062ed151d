#include "updater/updater.h"

#include <chrono>

#include "framework/clock.h"

namespace updater {

// FIXME: the update check and install arrive with the self-update work; the
// loop keeps its 1800 s rhythm so the thread's life is already right.
void run_auto_update_loop(framework::AppHandle app, std::stop_token stop) {
  (void)app;
  const auto clock = framework::clock();
  while (clock->sleep_for(std::chrono::seconds(1800), stop)) {
  }
}

}  // namespace updater
