// The client end of a named pipe, Windows' local stream connection. The pipe
// is opened for overlapped I/O: each read and write is waited for with the
// time left to its deadline and cancelled once that has passed, and the
// cancel is waited for before the buffer and the OVERLAPPED go away.
#include <windows.h>

#include <algorithm>

#include "platform/handle_win32.h"
#include "platform/local_socket.h"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;

// Longer names are no pipe names Windows accepts (MAX_PATH characters).
constexpr size_t kMaxPathBytes = 1024;
// How long a read may take whose bytes PeekNamedPipe has already seen: the
// read completes at once; this bounds a system that is slow to say so.
constexpr std::chrono::milliseconds kReadyReadGrace{100};

HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// No such pipe is the one definite "nobody home", every instance taken a
// "busy, try later"; every other failure is io.
std::unexpected<util::Error> pipe_fail(DWORD err, std::string_view what) {
  auto code = util::ErrorCode::io;
  if (err == ERROR_FILE_NOT_FOUND) code = util::ErrorCode::not_found;
  if (err == ERROR_PIPE_BUSY) code = util::ErrorCode::in_use;
  return util::fail(code, std::string(what) + ": " + win32::error_text(err));
}

bool peer_gone(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA || err == ERROR_PIPE_NOT_CONNECTED;
}

std::unexpected<util::Error> closed_by_peer(DWORD err) {
  return util::fail(util::ErrorCode::failed, "connection closed by peer", win32::error_text(err));
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends
// just before it; 0 once it has passed.
DWORD wait_ms(LocalSocket::Deadline deadline) {
  const auto left = deadline - steady::now();
  if (left <= steady::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<int64_t>(ms, 60'000));
}

// Runs one ReadFile or WriteFile (`start`, handed the OVERLAPPED) on `pipe`
// and waits for it until `deadline`. Answers the bytes it moved; a read finds
// a peer that has gone as "connection closed by peer", as POSIX's does.
template <class Start>
util::Result<DWORD> overlapped_io(HANDLE pipe, LocalSocket::Deadline deadline, bool reading, Start start) {
  const char* what = reading ? "ReadFile" : "WriteFile";
  auto fail = [&](DWORD err) {
    return reading && peer_gone(err) ? closed_by_peer(err) : pipe_fail(err, what);
  };
  win32::Handle event(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr));
  if (!event.valid()) return pipe_fail(::GetLastError(), "CreateEventW");
  OVERLAPPED ov{};
  ov.hEvent = event.h;
  // A call that completes at once sets the event too: one path for both.
  if (!start(&ov)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_IO_PENDING) return fail(err);
  }
  bool timed_out = false;
  for (;;) {
    const DWORD w = ::WaitForSingleObject(event.h, wait_ms(deadline));
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_TIMEOUT && steady::now() < deadline) continue;
    // Out of time (or the wait failed): the call must end before `ov` does.
    timed_out = w == WAIT_TIMEOUT;
    ::CancelIoEx(pipe, &ov);
    break;
  }
  DWORD n = 0;
  // Waits for a cancelled call to end; a call that completed meanwhile stands.
  if (::GetOverlappedResult(pipe, &ov, &n, /*bWait=*/TRUE)) return n;
  const DWORD err = ::GetLastError();
  if (err == ERROR_OPERATION_ABORTED && timed_out) return util::fail(util::ErrorCode::timeout, "timed out");
  return fail(err);
}

}  // namespace

namespace {

// The user the pipe's server process runs as, as a SID string; empty when it
// cannot be told (a process of another user does not let us read its token).
std::wstring pipe_server_user(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &pid)) return {};
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.h, TOKEN_QUERY, &token)) return {};
  win32::Handle owned(token);
  return win32::token_user_sid(token);
}

}  // namespace

util::Result<LocalSocket> LocalSocket::connect(const std::string& path, Peer peer) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string::npos)
    return util::fail("unusable socket path");
  const std::wstring wide = win32::widen(path);
  // SECURITY_IDENTIFICATION: the server may learn who we are, never act as us.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // ERROR_PIPE_BUSY (every instance taken) fails at once like a full
    // backlog: WaitNamedPipeW would be a wait without our deadline.
    return pipe_fail(::GetLastError(), "CreateFileW");
  }
  LocalSocket sock(reinterpret_cast<std::intptr_t>(h));
  // A path to a plain file opens too; only a pipe is a connection.
  if (::GetFileType(h) != FILE_TYPE_PIPE) return util::fail(util::ErrorCode::invalid, "not a pipe: " + path);
  // Pipe names are one namespace for every user of the machine: the server
  // must be ours before a byte is written.
  if (peer == Peer::this_user) {
    const std::wstring mine = win32::current_user_sid();
    if (mine.empty() || pipe_server_user(h) != mine)
      return util::fail(util::ErrorCode::refused, "the server of " + path + " is not a process of this user");
  }
  return sock;
}

util::Result<void> LocalSocket::write_all(std::string_view bytes, Deadline deadline) {
  if (handle_ == -1) return util::fail("socket closed");
  const HANDLE pipe = as_handle(handle_);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
    auto n = overlapped_io(pipe, deadline, /*reading=*/false, [&](OVERLAPPED* ov) {
      return ::WriteFile(pipe, bytes.data(), chunk, nullptr, ov);
    });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return util::fail(util::ErrorCode::io, "WriteFile wrote nothing");
    bytes.remove_prefix(*n);
  }
  return {};
}

util::Result<std::string> LocalSocket::read_exact(size_t n, Deadline deadline) {
  if (handle_ == -1) return util::fail("socket closed");
  const HANDLE pipe = as_handle(handle_);
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - done, 1u << 20));
    auto r = overlapped_io(pipe, deadline, /*reading=*/true, [&](OVERLAPPED* ov) {
      return ::ReadFile(pipe, out.data() + done, chunk, nullptr, ov);
    });
    if (!r) return std::unexpected(r.error());
    // A zero-length write of the peer completes a read with nothing.
    if (*r == 0 && steady::now() >= deadline) return util::fail(util::ErrorCode::timeout, "timed out");
    done += *r;
  }
  return out;
}

util::Result<size_t> LocalSocket::read_available(std::string& out, size_t max) {
  if (handle_ == -1) return util::fail("socket closed");
  const HANDLE pipe = as_handle(handle_);
  size_t total = 0;
  char buf[4096];
  while (total < max) {
    DWORD ready = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &ready, nullptr)) {
      const DWORD err = ::GetLastError();
      if (!peer_gone(err)) return pipe_fail(err, "PeekNamedPipe");
      if (total == 0) return closed_by_peer(err);
      break;  // report the close at the next call, after the caller saw the data
    }
    if (ready == 0) break;
    const DWORD want = static_cast<DWORD>(std::min<size_t>({sizeof buf, max - total, ready}));
    auto r = overlapped_io(pipe, steady::now() + kReadyReadGrace, /*reading=*/true,
                           [&](OVERLAPPED* ov) { return ::ReadFile(pipe, buf, want, nullptr, ov); });
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
    total += *r;
  }
  return total;
}

void LocalSocket::close() {
  if (handle_ != -1) {
    ::CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

}  // namespace platform
