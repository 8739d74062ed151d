#include "launch/launch.h"

#include "commands/registry.h"

namespace mavren {

util::Result<game::PreparedLaunch> prepare_launch(const framework::AppHandle&, const ServiceConfig&,
                                                  const framework::Window&) {
  return std::unexpected(util::Error(NOT_YET));
}

util::Result<util::Json> launch_csgo(const framework::AppHandle&, const ServiceConfig&,
                                     const framework::Window&, const std::optional<std::string>&) {
  return not_yet();
}

void monitor_game(framework::AppHandle, ServiceConfig, std::string, game::PreparedLaunch, uint32_t) {}

void show_game_closed_notice(const framework::AppHandle&, std::string_view) {}

}  // namespace mavren
