// The asynchronous runtime: an elastic pool of worker threads for tasks, a
// pool for blocking work, and a FIFO ("ticket") mutex for long critical
// sections. Tasks are plain callables that run to completion; nothing keeps a
// handle on them unless the caller keeps the future. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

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

  // Runs an operation to completion on the calling thread (the entry point for
  // plain threads; operations here are written as blocking calls).
  template <class F>
  auto block_on(F fn) -> decltype(fn()) {
    return fn();
  }

  // The process's runtime.
  static Runtime& global();

 private:
  void post_blocking(std::function<void()> job);
  std::unique_ptr<ThreadPool> tasks_;
  std::unique_ptr<ThreadPool> blocking_;
};

// A mutex granted in arrival order, for sections that run long (a whole map
// sync, a whole font download).
class TicketMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace framework
