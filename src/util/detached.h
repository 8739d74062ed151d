// Runs a short job on its own detached thread, for calls to the desktop's
// helper programs that the event loop must not wait for. Failures, a thread
// that cannot start included, are logged: the callers ignore them anyway.
#pragma once

#include <functional>
#include <thread>

#include "util/log_sink.h"

namespace util {

inline void run_detached(std::function<void()> job) noexcept {
  try {
    std::thread([job = std::move(job)] {
      try {
        job();
      } catch (...) {
        log_line(LogLevel::error, "a detached job threw: " + current_exception_text());
      }
    }).detach();
  } catch (...) {
    log_line(LogLevel::error, "a detached job could not start: " + current_exception_text());
  }
}

}  // namespace util
