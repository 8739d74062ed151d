// A client end of a local stream connection, used to talk to other programs
// on the same machine such as Discord: a Unix-domain socket on POSIX, a named
// pipe (\\.\pipe\...) on Windows. One object belongs to one thread at a
// time; it owns its descriptor (or pipe handle) and closes it when destroyed.
// Every wait is bounded by a deadline (a non-blocking descriptor and poll(); on
// Windows overlapped I/O, cancelled when its time is up), so a silent or stuck
// peer can never hold the caller longer than it allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

  // Who may listen at the other end.
  enum class Peer {
    anyone,
    // The current user alone: a socket file another user owns is refused
    // before connecting, and a listener that runs as another user (POSIX:
    // SO_PEERCRED; Windows: the pipe server process's user) before a byte is
    // written, both with ErrorCode::refused. On a machine shared with other
    // accounts, a listener of theirs may stand at any well-known address.
    this_user,
  };

  // Connects to the socket (Windows: the pipe) at `path`. Fails at once when
  // nothing listens there (or its backlog is full, or every pipe instance is
  // busy); never waits for the peer to accept. ErrorCode::not_found means no
  // socket file or nobody listening on it (Windows: no such pipe);
  // ErrorCode::in_use, on Windows alone, that every pipe instance is busy.
  static util::Result<LocalSocket> connect(const std::string& path, Peer peer = Peer::anyone);

  bool is_open() const { return handle_ != -1; }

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
  explicit LocalSocket(std::intptr_t handle) : handle_(handle) {}
  // The descriptor, or the pipe's HANDLE; -1 (INVALID_HANDLE_VALUE) for none.
  std::intptr_t handle_ = -1;
};

}  // namespace platform
