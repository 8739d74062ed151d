#include "platform/thread.h"

#include <pthread.h>

#include "util/log_sink.h"

namespace platform {
namespace {
void* trampoline(void* arg) {
  auto* fn = static_cast<const std::function<void()>*>(arg);
  try {
    (*fn)();
  } catch (...) {
    util::log_line(util::LogLevel::error, "a thread body threw: " + util::current_exception_text());
  }
  return nullptr;
}
}  // namespace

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
