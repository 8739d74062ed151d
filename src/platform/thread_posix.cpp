#include "platform/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

// Never destroyed: detached threads may report while the process exits.
struct ReporterSlot {
  std::mutex mutex;
  ThreadFailureReporter reporter;
};
ReporterSlot& reporter_slot() {
  static ReporterSlot* s = new ReporterSlot();
  return *s;
}

}  // namespace

void report_thread_failure(std::string_view name, std::string_view what) noexcept {
  ThreadFailureReporter reporter;
  {
    auto& s = reporter_slot();
    std::lock_guard lock(s.mutex);
    reporter = s.reporter;
  }
  try {
    if (reporter) {
      reporter(name, what);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "thread %.*s ended by an exception: %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(what.size()), what.data());
}

namespace {

void* trampoline(void* arg) {
  auto* fn = static_cast<const std::function<void()>*>(arg);
  run_guarded("mv-context", *fn);
  return nullptr;
}

}  // namespace

void set_thread_failure_reporter(ThreadFailureReporter reporter) {
  auto& s = reporter_slot();
  std::lock_guard lock(s.mutex);
  s.reporter = std::move(reporter);
}

void set_current_thread_name(std::string_view name) {
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  (void)pthread_setname_np(pthread_self(), buf);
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
    return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
      run_guarded(name, [&] { body(std::move(stop)); });
    });
  } catch (const std::system_error& ex) {
    return util::fail(util::ErrorCode::io, "A thread could not be started.", ex.what());
  }
}

void run_detached(std::function<void()> job) noexcept {
  try {
    auto thread = start_thread("mv-helper", [job = std::move(job)](std::stop_token) { job(); });
    if (thread) thread->detach();
  } catch (...) {
  }
}

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace platform
