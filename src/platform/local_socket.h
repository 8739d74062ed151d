// A client end of a local (Unix-domain) stream socket, used to talk to other
// programs on the same machine such as Discord. One object belongs to one
// thread at a time; it owns its descriptor and closes it when destroyed. The
// descriptor is non-blocking: every wait is a poll bounded by a deadline, so
// a silent or stuck peer can never hold the caller longer than it allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform {

class LocalSocket {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  LocalSocket() = default;
  ~LocalSocket();
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Connects to the socket at `path`. Fails at once when nothing listens
  // there (or its backlog is full); never waits for the peer to accept.
  // ErrorCode::not_found means no socket file or nobody listening on it.
  static util::Result<LocalSocket> connect(const std::string& path);

  bool is_open() const { return fd_ >= 0; }

  // Writes every byte, waiting for room until `deadline` (then
  // ErrorCode::timeout). A peer that has gone away is an error (never a SIGPIPE).
  util::Result<void> write_all(std::string_view bytes, Deadline deadline);

  // Reads exactly `n` bytes, waiting until `deadline`. The peer closing the
  // connection first is an error.
  util::Result<std::string> read_exact(size_t n, Deadline deadline);

  // Appends to `out` what can be read right now, at most `max` bytes, without
  // waiting. Answers the number of bytes read; the peer having closed the
  // connection (with nothing left to read) is an error.
  util::Result<size_t> read_available(std::string& out, size_t max);

  // Reads and discards everything readable right now, without waiting. The
  // peer having closed the connection is an error even after some data.
  util::Result<size_t> drain();

  void close();

 private:
  explicit LocalSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
