// Runs a short job on its own detached thread, for calls to the desktop's
// helper programs that the event loop must not wait for. A thread that cannot
// start is ignored (the callers ignore failures anyway); an exception that
// escapes the job is logged by the thread guard.
#pragma once

#include <functional>

#include "platform/thread.h"

namespace mavren {

inline void run_detached(std::function<void()> job) noexcept {
  try {
    auto thread = platform::start_thread("mv-helper", [job = std::move(job)](std::stop_token) { job(); });
    if (thread) thread->detach();
  } catch (...) {
  }
}

}  // namespace mavren
