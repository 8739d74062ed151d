/*
 * Names threads, counts usable cores and runs a function on a thread with a chosen stack size,
 * using pthreads and the scheduler's affinity call.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>

#include <string>

namespace platform {

namespace {

void* trampoline(void* arg) {
  auto* fn = static_cast<const std::function<void()>*>(arg);
  // The function is borrowed, not copied; it stays alive because run_on_thread_with_stack() joins
  // before it returns.
  run_guarded("mv-context", *fn);
  return nullptr;
}

}  // namespace

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Used when the affinity cannot be read; hardware_concurrency() may itself answer 0, hence the
  // floor of 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void set_current_thread_name(std::string_view name) {
  // 15 bytes and the closing NUL, the most Linux accepts: a longer name would be rejected, not
  // shortened.
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  (void)pthread_setname_np(pthread_self(), buf);
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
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
