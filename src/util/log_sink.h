// One line of text for the launcher's log from the layers below the modules
// (util, net, platform, framework), which cannot include the log module. The
// program points the sink at its log at start-up; until then, and in tests
// that set none, lines go to standard error. Any thread may log; the sink is
// called outside any lock of ours and must not throw.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace util {

enum class LogLevel { info, warn, error };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink (an empty one restores standard error).
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view text) noexcept;

// The message of the exception being handled, for a catch (...) block's log line.
std::string current_exception_text() noexcept;

}  // namespace util
