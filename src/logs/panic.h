// Fatal internal errors. A failed invariant in this program is an uncaught
// exception, a call of std::terminate or a call of `fatal`; the panic hook that
// `init_logging` installs writes it to the log as one ERROR line,
// "panic: <file>:<line>:<column> | <message>", before the process ends.
// Any thread; the hook takes the log's locks only through `write_line`.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/panic.h"

namespace logs {

// An exception that remembers where it was thrown, so the panic line can
// name the place when nothing catches it (the framework raises it too).
using Panic = util::Panic;

// "<file>:<line>:<column>"
std::string describe_location(const std::source_location& where);

// Writes ERROR "panic: " + description (its line feeds appear as " | ").
void log_panic(std::string_view description) noexcept;

// Installs the std::terminate handler that logs the failure with `log_panic`
// and then hands over to the handler it replaced (which ends the process).
// Installing it again changes nothing.
void install_panic_hook();

// For invariants that must hold: logs "panic: <where> | <message>" and aborts.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace logs
