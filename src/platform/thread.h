// Threads with an explicit stack size.
#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Runs fn on a new thread with `stack_bytes` of stack and waits for it to end.
// False when the thread cannot be created.
bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace platform
