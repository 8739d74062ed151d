#include "framework/runtime.h"

#include <chrono>
#include <deque>
#include <thread>

namespace framework {

// Grows a thread whenever no worker is idle; idle workers end after a while.
class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::seconds idle_life) : idle_life_(idle_life) {}

  void post(std::function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    // An idle worker that was woken but has not taken its job yet still
    // counts as idle: only as many jobs as idle workers may wait for them.
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lock, idle_life_, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A task that throws must not take the worker with it.
      }
      lock.lock();
    }
  }

  std::chrono::seconds idle_life_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Runtime::Runtime()
    : tasks_(std::make_unique<ThreadPool>(std::chrono::seconds(30))),
      blocking_(std::make_unique<ThreadPool>(std::chrono::seconds(10))) {}

// Workers are detached and reference the pools, so the pools live for the
// whole process (the global runtime is never destroyed).
Runtime::~Runtime() {
  (void)tasks_.release();
  (void)blocking_.release();
}

void Runtime::spawn(std::function<void()> task) {
  tasks_->post(std::move(task));
}

void Runtime::post_blocking(std::function<void()> job) {
  blocking_->post(std::move(job));
}

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void TicketMutex::lock() {
  std::unique_lock lock(m_);
  uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void TicketMutex::unlock() {
  std::lock_guard lock(m_);
  ++serving_;
  cv_.notify_all();
}

bool TicketMutex::try_lock() {
  std::lock_guard lock(m_);
  if (serving_ != next_) return false;
  ++next_;
  return true;
}

}  // namespace framework
