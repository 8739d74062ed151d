// The parts of thread.h that do not depend on the system.
#include <exception>
#include <string>
#include <system_error>

#include "platform/os_file.h"
#include "platform/thread.h"
#include "util/log_sink.h"

namespace platform {

void report_thread_failure(std::string_view name, std::string_view what) noexcept {
  // Building the line may run out of memory, and an exception leaving this noexcept function would
  // end the program; the fallback logs a fixed text without the name.
  try {
    std::string line = "thread ";
    line.append(name).append(" ended by an exception: ").append(what);
    util::log_line(util::LogLevel::error, line);
  } catch (...) {
    util::log_line(util::LogLevel::error, "a thread ended by an exception");
  }
}

void run_guarded(std::string_view name, const std::function<void()>& body) noexcept {
  set_current_thread_name(name);
  try {
    body();
  } catch (const std::exception& ex) {
    report_thread_failure(name, ex.what());
  } catch (...) {
    report_thread_failure(name, "an exception of unknown type");
  }
}

util::Result<std::jthread> start_thread(std::string name, std::function<void(std::stop_token)> body) {
  try {
    // The new thread owns name and body, since it may outlive this call. Exceptions from body stay
    // inside run_guarded() on that thread, so the catch below only sees a failed start.
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
      run_guarded(name, [&] { body(std::move(stop)); });
    });
  } catch (const std::system_error& ex) {
    return util::fail(util::ErrorCode::io, "A thread could not be started.", os_error_text(ex.code()));
  }
}

void run_detached(std::function<void()> job) noexcept {
  try {
    auto thread = start_thread("mv-helper", [job = std::move(job)](std::stop_token) { job(); });
    if (thread) {
      // Without the detach, the jthread's destructor would request a stop and join, and the caller
      // would wait for the whole job.
      thread->detach();
    } else {
      util::log_line(util::LogLevel::error, "a detached job could not start: " + thread.error().log_text());
    }
  } catch (...) {
    // Reached when memory runs out, for example, which start_thread() does not turn into an
    // answer.
    util::log_line(util::LogLevel::error,
                   "a detached job could not start: " + util::current_exception_text());
  }
}

}  // namespace platform
