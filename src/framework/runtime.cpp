#include "framework/runtime.h"

#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace framework {

// Grows a thread whenever no worker is idle; idle workers end after a while.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::chrono::seconds idle_life)
      : name_(std::move(name)), idle_life_(idle_life) {}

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
    std::thread([this] { platform::run_guarded(name_, [this] { work(); }); }).detach();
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
      // A task that throws must not take the worker with it, nor go unseen.
      try {
        job();
      } catch (const std::exception& ex) {
        platform::report_thread_failure(name_, ex.what());
      } catch (...) {
        platform::report_thread_failure(name_, "an exception of unknown type");
      }
      lock.lock();
    }
  }

  std::string name_;
  std::chrono::seconds idle_life_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

Runtime::Runtime()
    : tasks_(std::make_unique<ThreadPool>("mv-task", std::chrono::seconds(30))),
      blocking_(std::make_unique<ThreadPool>("mv-blocking", std::chrono::seconds(10))) {}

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

TicketMutex::Guard TicketMutex::acquire() {
  lock();
  return Guard(this);
}

std::optional<TicketMutex::Guard> TicketMutex::acquire(std::stop_token stop) {
  std::unique_lock lock(m_);
  const uint64_t ticket = next_++;
  ++waiting_;
  const bool turn = cv_.wait(lock, stop, [&] { return serving_ == ticket; });
  --waiting_;
  if (turn) return Guard(this);
  // Our turn has not come; whoever unlocks before it passes it on.
  abandoned_.insert(ticket);
  return std::nullopt;
}

void TicketMutex::lock() {
  std::unique_lock lock(m_);
  const uint64_t ticket = next_++;
  ++waiting_;
  cv_.wait(lock, [&] { return serving_ == ticket; });
  --waiting_;
}

void TicketMutex::skip_abandoned_locked() {
  for (auto it = abandoned_.find(serving_); it != abandoned_.end(); it = abandoned_.find(serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

void TicketMutex::unlock() {
  std::lock_guard lock(m_);
  ++serving_;
  skip_abandoned_locked();
  cv_.notify_all();
}

bool TicketMutex::try_lock() {
  std::lock_guard lock(m_);
  if (serving_ != next_) return false;
  ++next_;
  return true;
}

size_t TicketMutex::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

}  // namespace framework
