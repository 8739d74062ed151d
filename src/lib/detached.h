// Runs a short job on its own detached thread, for calls to the desktop's
// helper programs that the event loop must not wait for. Failures, a thread
// that cannot start included, are logged: the callers ignore them anyway.
#pragma once

#include <functional>
#include <thread>

#include "logs/logs.h"
#include "util/log_sink.h"

namespace mavren {

inline void run_detached(std::function<void()> job) noexcept {
  try {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (...) {
        logs::error("a detached job threw: " + util::current_exception_text());
      }
    }).detach();
  } catch (...) {
    logs::error("a detached job could not start: " + util::current_exception_text());
  }
}

}  // namespace mavren
