#include "game/finish_launch.h"

#include "commands/registry.h"

namespace game {

util::Result<util::Json> finish_launch(const framework::AppHandle&, const mavren::ServiceConfig&,
                                       const framework::Window&, PreparedLaunch, LaunchOutcome<LaunchedGame>,
                                       settings::AfterLaunch) {
  return mavren::not_yet();
}

}  // namespace game
