// The match join: hands a match server to the running game, or starts the
// game connected to it.
//
// Threads: runs on a runtime worker (the game token waits for the main loop).
#pragma once

#include <string>

#include "framework/app.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {

// The body of join_match: null when the server was handed over, the
// LaunchResult JSON after a full start, or a sentence.
util::Result<util::Json> join_match(const framework::AppHandle& app, const ServiceConfig& config,
                                    const framework::Window& window, std::string match_id);

}  // namespace mavren
