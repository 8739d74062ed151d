// What a desktop with a tray offers the launcher, on a session bus of the
// test's own: PrivateSessionBus runs a dbus-daemon for one test (so no other
// test sees what it holds), and FakeTrayHost owns the name
// org.kde.StatusNotifierWatcher on it, reports a host registered and records
// the StatusNotifierItems that register, as a panel's tray does.
//
// Threads: FakeTrayHost serves the bus on a thread of its own (its own GLib
// main context); registered_items() and wait_item() may be called from any
// thread and share one mutex with it. Every wait takes a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_server.h"

namespace testsupport {

class PrivateSessionBus : public PrivateServer {
 public:
  // Starts `dbus-daemon --session` with its files in `folder`; throws when it
  // cannot or names no address within 60 s.
  explicit PrivateSessionBus(const std::filesystem::path& folder);

  const std::string& address() const { return address_; }

 private:
  std::string address_;
};

class FakeTrayHost {
 public:
  // Connects to the bus at `address` and owns the watcher's name; throws when
  // the name is not owned within 10 s. The first `refused` registrations are
  // answered with an error, as a watcher that is not ready yet may answer.
  explicit FakeTrayHost(const std::string& address, int refused = 0);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  // The items whose registration was accepted.
  std::vector<std::string> registered_items() const;
  // Every registration asked for, refused or not.
  int registration_calls() const;
  bool wait_item(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace testsupport
