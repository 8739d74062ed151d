// A window table for the freeze detection's tests: the test sets which
// "Valve001" windows exist and which of them are hung. Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/window_table.h"

namespace testsupport {

class FakeWindowTable final : public platform::WindowTable {
 public:
  void set_windows(std::vector<platform::TopLevelWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  void set_hung(uint64_t window, bool hung) {
    std::lock_guard lock(mutex_);
    if (hung)
      hung_.insert(window);
    else
      hung_.erase(window);
  }
  int hung_questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  std::vector<platform::TopLevelWindow> windows_of_class(std::string_view window_class) const override {
    std::lock_guard lock(mutex_);
    if (window_class != "Valve001") return {};
    return windows_;
  }
  bool is_hung(uint64_t window) const override {
    std::lock_guard lock(mutex_);
    ++questions_;
    return hung_.contains(window);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::TopLevelWindow> windows_;
  std::set<uint64_t> hung_;
  mutable int questions_ = 0;
};

}  // namespace testsupport
