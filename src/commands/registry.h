// The command registry: the 30 commands the pages call by name. Reads each
// command's arguments by key (with the JSON reader's fault texts), runs a
// synchronous body on the main thread or starts an asynchronous one as a task
// that reads its arguments on the worker, and answers exactly once.
#pragma once

#include <atomic>

#include "framework/app.h"
#include "service_config/service_config.h"

namespace mavren {

extern std::atomic<bool> SHELL_READY;

// The answer of every body whose subsystem has not landed yet.
inline constexpr const char* NOT_YET = "This launcher build cannot do that yet.";

// Answers true when the name is one of the 30 (the call's reply is then taken).
bool invoke_handler(const ServiceConfig& config, framework::Invoke& call);

}  // namespace mavren
