// The asynchronous runtime: an elastic pool of worker threads for tasks, a
// pool for blocking work, the blocking entry point for plain threads, and a
// FIFO ("ticket") mutex for long critical sections. Tasks are plain callables
// that run to completion; nothing keeps a handle on them unless the caller
// keeps the future. An exception that escapes a task is logged (through the
// platform's thread-failure reporter) and the worker lives on. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

namespace framework {

class ThreadPool;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker; returns at once.
  void spawn(std::function<void()> task);

  // Runs `fn` on the blocking pool and answers its future.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto p = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = p->get_future();
    post_blocking([p] { (*p)(); });
    return fut;
  }

  // The blocking entry point for plain threads: runs the operation `fn` as a
  // task of this runtime and blocks the calling thread until it has run to
  // completion; answers its value (an exception it throws is thrown here).
  // The task pool grows, so a call from a task cannot starve the pool.
  template <class F>
  auto block_on(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto p = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = p->get_future();
    spawn([p] { (*p)(); });
    return fut.get();
  }

  // The process's runtime.
  static Runtime& global();

 private:
  void post_blocking(std::function<void()> job);
  std::unique_ptr<ThreadPool> tasks_;
  std::unique_ptr<ThreadPool> blocking_;
};

// A mutex granted in arrival order, for sections that run long (a whole map
// sync, a whole font download). Tasks may wait on it: the task pool grows
// while workers wait. A waiter that gives up (its stop token) leaves the
// queue without holding up those behind it.
class TicketMutex {
 public:
  // Holds the mutex until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class TicketMutex;
    explicit Guard(TicketMutex* m) : mutex_(m) {}
    TicketMutex* mutex_;
  };

  [[nodiscard]] Guard acquire();
  // Waits for the turn or a stop; none when stopped first.
  [[nodiscard]] std::optional<Guard> acquire(std::stop_token stop);

  // BasicLockable, for std::unique_lock and std::scoped_lock.
  void lock();
  void unlock();
  bool try_lock();

  // Threads waiting for their turn (tests and diagnostics).
  size_t waiting() const;

 private:
  void skip_abandoned_locked();
  mutable std::mutex m_;
  std::condition_variable_any cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> abandoned_;
  size_t waiting_ = 0;
};

}  // namespace framework
