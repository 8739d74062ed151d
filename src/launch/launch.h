// The launch: the preparation every start needs (update gate, game token,
// folders, map sync, graphics fix, game files, game font), the launch
// command, and the monitor that watches a started game once a second.
//
// Threads: prepare_launch and launch_csgo run on runtime workers (the game
// token waits for the main loop); the monitor is a plain detached thread
// started by game::finish_launch, one per started game. Nothing here holds
// a lock across a step: the modules called lock only for their copies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "game/finish_launch.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace freeze {
struct FreezeWatch;
}

namespace mavren {

class CommandRegistry;

// The monitor's freeze step of one tick: freeze::run_freeze_tick with the
// launcher's own system (tests give theirs).
using FreezeTick = std::function<void(freeze::FreezeWatch& watch, uint32_t process_id)>;

inline constexpr std::string_view GAME_FILES_UNCHECKED = "The game files could not be checked.";

// Everything that must hold before the game process may be created, in its
// fixed order; every failure is the player's sentence.
util::Result<game::PreparedLaunch> prepare_launch(const framework::AppHandle& app,
                                                  const ServiceConfig& config,
                                                  const framework::Window& window);

// The body of launch_csgo: the LaunchResult JSON or a sentence.
util::Result<util::Json> launch_csgo(const framework::AppHandle& app, const ServiceConfig& config,
                                     const framework::Window& window,
                                     const std::optional<std::string>& expected_steam_id);

// The monitor thread's body: ticks once a second on the runtime's clock until
// the game with `process_id` is gone or was ended for a ban.
void monitor_game(framework::AppHandle app, ServiceConfig config, std::string launch_token,
                  game::PreparedLaunch prepared, uint32_t process_id);
void monitor_game(framework::AppHandle app, ServiceConfig config, std::string launch_token,
                  game::PreparedLaunch prepared, uint32_t process_id, const FreezeTick& freeze_tick);

// The notice of a game ended for the player's game access; returns when the
// player dismissed it.
void show_game_closed_notice(const framework::AppHandle& app, std::string_view reason);

// Registers launch_csgo and join_match.
void register_launch_commands(CommandRegistry& registry);

}  // namespace mavren
