// Named auto-reset events that another process opens by name and signals (the
// game's anti-cheat reports to the launcher through two of them). POSIX has
// no named events, so this is our stand-in: an event is a FIFO in a private
// folder, $XDG_RUNTIME_DIR/mavren-events (else /tmp/mavren-events-<uid>),
// always 0700 and ours. Its creator holds the FIFO open for reading; set()
// writes a byte; a wait that sees the event consumes every byte written so
// far, so signals that come before a wait count once, as with an auto-reset
// event. The creator removes the FIFO when it drops the event, so an event
// whose creator is gone can no longer be opened.
//
// File names: the event's name with every byte outside [A-Za-z0-9._-]
// written as %XX; names of 1 to 200 bytes.
//
// Threads: a NamedEvent may be set from any thread; one thread waits on it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event, initially not signalled (CreateEvent). An event of
  // that name whose creator still holds it answers in_use (names are meant
  // to be unique); one left by a creator that died is replaced. Other errors
  // answer code io (invalid for a bad name) with the OS text.
  static util::Result<NamedEvent> create(std::string_view name);
  // Opens an existing event for signalling (OpenEvent); not_found when no
  // creator holds it.
  static util::Result<NamedEvent> open(std::string_view name);

  // Signals the event (SetEvent). A signal already pending stays one signal.
  util::Result<void> set() const;
  // The creator's wait for one signal, consuming it; false at the time-out.
  util::Result<bool> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  const std::string& name() const { return name_; }
  // The creator's descriptor that becomes readable when signalled, or -1.
  int wait_fd() const { return owner_ ? fd_ : -1; }
  // Consumes a pending signal; true when there was one. Never blocks.
  bool consume() const;

  // The folder the events live in (created 0700 when missing).
  static util::Result<std::filesystem::path> folder();

 private:
  std::string name_;
  std::filesystem::path file_;
  int fd_ = -1;
  bool owner_ = false;
};

}  // namespace platform
