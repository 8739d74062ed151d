// A job another thread hands to the main thread and waits for with a
// deadline. Once the waiter gives up, a job that has not started never runs,
// so a timed-out call does not happen later behind its caller's back; the
// waiter learns whether the job ran, was cancelled, was dropped by an ending
// loop, or had started and not yet finished. The work must own what it
// touches (the waiter may be gone by the time it runs).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace framework {

class MainJob {
 public:
  enum class State { pending, running, done, cancelled, dropped };

  // Wraps work for a backend's post(): runs it unless cancelled; when the
  // loop destroys the job unrun, the waiter is told it was dropped.
  static std::function<void()> wrap(std::shared_ptr<MainJob> job, std::function<void()> work) {
    auto ticket = std::make_shared<Ticket>(std::move(job));
    return [ticket, work = std::move(work)] {
      if (!ticket->job->begin()) return;
      struct Finish {
        MainJob& job;
        ~Finish() { job.finish(); }
      } finish{*ticket->job};
      work();
    };
  }

  // Waits until the job has run or the deadline passed; a job still pending
  // then is cancelled. Answers done, cancelled, dropped, or running.
  State wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return state_ == State::done || state_ == State::dropped; });
    if (state_ == State::pending) state_ = State::cancelled;
    return state_;
  }
  // Without a deadline (a question the user answers).
  State wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return state_ == State::done || state_ == State::dropped; });
    return state_;
  }

 private:
  struct Ticket {
    explicit Ticket(std::shared_ptr<MainJob> j) : job(std::move(j)) {}
    ~Ticket() { job->drop(); }
    std::shared_ptr<MainJob> job;
  };

  bool begin() {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return false;
    state_ = State::running;
    return true;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      state_ = State::done;
    }
    cv_.notify_all();
  }
  void drop() {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::pending) state_ = State::dropped;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::pending;
};

}  // namespace framework
