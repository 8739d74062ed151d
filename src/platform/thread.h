// The launcher's own threads: named (so a profiler tells them from GTK's and
// WebKit's), stoppable (the body takes a stop token; a test stops and joins
// a loop, the program lets it run detached to the end of the process), and
// guarded (an exception that escapes a body is caught and reported, never
// lost). Also threads with an explicit stack size.
//
// Failures are logged through util::log_line (the program points it at the
// log; until then they go to stderr).
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"

namespace platform {

// Logs an ERROR line "thread {thread} ended by an exception: {what}".
void report_thread_failure(std::string_view thread, std::string_view what) noexcept;

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);
// The calling thread's name; empty when it has none or it cannot be read.
std::string current_thread_name();

// Runs `body` on a new thread named `name`, with the jthread's stop token.
// A thread that cannot be created answers its OS error text as the detail.
// Dropping the answer requests a stop and joins; detach() lets it run on.
util::Result<std::jthread> start_thread(std::string name, std::function<void(std::stop_token)> body);

// Runs `body` under the guard of start_thread on the calling thread (for
// threads that another part creates, like pool workers): names the thread,
// catches and reports what escapes.
void run_guarded(std::string_view name, const std::function<void()>& body) noexcept;

// Runs a short job on its own detached thread (named mv-helper), for calls to
// the desktop's helper programs that the event loop must not wait for. A
// thread that cannot start is ignored (the callers ignore failures anyway).
void run_detached(std::function<void()> job) noexcept;

// The cores this process may run on (its affinity, so `taskset` and job
// limits count); at least 1.
unsigned usable_cores() noexcept;

// Runs fn on a new thread with `stack_bytes` of stack and waits for it to end.
// False when the thread cannot be created.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace platform
