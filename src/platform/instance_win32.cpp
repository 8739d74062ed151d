// Single instance on Windows: a named pipe whose first instance marks the
// running launcher (FILE_FLAG_FIRST_PIPE_INSTANCE, so a second server cannot
// make one; a named event beside it does the same where that flag is
// ignored), with a DACL for the current user alone and no remote clients.
// The listener keeps one instance waiting in an overlapped ConnectNamedPipe
// while fewer than 16 clients are connected, and always keeps at least one
// instance open: the pipe, and with it the name, lives until close().
#include <windows.h>
// windows.h first: these need its types.
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/handle_win32.h"
#include "platform/instance.h"
#include "platform/thread.h"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kMaxClients = 16;
constexpr DWORD kReadChunk = 64 * 1024;

// One pipe instance: waiting for a client, then reading its message. It never
// moves while a call is in flight on its OVERLAPPED, and it waits for a
// cancelled call to end before its buffer and handles go.
struct Pipe {
  win32::Handle pipe;
  win32::Handle event{::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;  // a call is in flight on ov
  steady::time_point deadline;
  std::string data;
  std::string buffer;

  explicit Pipe(HANDLE h) : pipe(h) { ov.hEvent = event.h; }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { settle(); }

  bool usable() const { return pipe.valid() && event.valid(); }
  bool signalled() const { return ::WaitForSingleObject(event.h, 0) == WAIT_OBJECT_0; }
  void settle() {
    if (!pending) return;
    ::CancelIoEx(pipe.h, &ov);
    DWORD n = 0;
    (void)::GetOverlappedResult(pipe.h, &ov, &n, /*bWait=*/TRUE);
    pending = false;
  }
  // Starts a call on ov: true when it is in flight or done (the event then
  // tells), false when it failed.
  template <class Start>
  bool begin(Start start) {
    ::ResetEvent(event.h);
    ov.Internal = ov.InternalHigh = 0;
    if (!start(&ov) && ::GetLastError() != ERROR_IO_PENDING) return false;
    pending = true;
    return true;
  }
  // The bytes of the call that the event says has ended; false when it failed.
  bool finish(DWORD& n) {
    pending = false;
    return ::GetOverlappedResult(pipe.h, &ov, &n, /*bWait=*/FALSE) != 0;
  }
};

// "D:P(A;;FA;;;<the current user's SID>)": full access for the user alone,
// nothing inherited, so nobody else can connect or make an instance.
struct Security {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~Security() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

}  // namespace

// Shared by the server and its listener thread: it goes when the last of the
// two lets go, so never under a thread still using it.
struct InstanceServer::State {
  std::wstring name;
  Security security;
  win32::Handle claim;  // the named event that marks the running server
  win32::Handle first;  // the pipe's first instance, until the listener takes it
  win32::Handle wake;   // set by close()

  HANDLE make_instance(bool first_instance) {
    SECURITY_ATTRIBUTES sa{sizeof sa, security.descriptor, FALSE};
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // 16 clients and the waiting instance; the input buffer takes a chunk,
    // the output buffer the acknowledgement.
    return ::CreateNamedPipeW(name.c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              kMaxClients + 1, 4096, kReadChunk, 0, &sa);
  }
};

namespace {

// Global\<the pipe's own name>: pipe names are machine-wide, so is this.
std::wstring claim_name(const std::wstring& pipe) {
  const size_t at = pipe.find_last_of(L'\\');
  return L"Global\\mavren-claim-" + pipe.substr(at == std::wstring::npos ? 0 : at + 1);
}

// Waits for a client on `p`; false when the instance is unusable.
bool begin_connect(Pipe& p) {
  for (int tries = 0; tries < 4; ++tries) {
    if (p.begin([&](OVERLAPPED* ov) { return ::ConnectNamedPipe(p.pipe.h, ov); })) return true;
    const DWORD err = ::GetLastError();
    if (err == ERROR_PIPE_CONNECTED) {
      // A client came between CreateNamedPipeW and here: nothing in flight.
      ::SetEvent(p.event.h);
      return true;
    }
    // A client that came and went already: free the instance for the next.
    if (err != ERROR_NO_DATA || !::DisconnectNamedPipe(p.pipe.h)) return false;
  }
  return false;
}

std::unique_ptr<Pipe> new_listener(HANDLE h) {
  auto p = std::make_unique<Pipe>(h);
  if (!p->usable() || !begin_connect(*p)) return nullptr;
  return p;
}

enum class Progress { more, done, drop };

// Takes what the ended read brought, then starts the next read of the
// 4-byte length and the message.
Progress read_some(Pipe& c) {
  if (c.pending) {
    DWORD n = 0;
    if (!c.finish(n)) return Progress::drop;  // hung up early, or failed
    c.data.append(c.buffer.data(), n);
  }
  size_t want = 4;
  if (c.data.size() >= 4) {
    uint32_t size = 0;
    std::memcpy(&size, c.data.data(), 4);
    if (size > InstanceServer::MAX_MESSAGE) return Progress::drop;
    want = 4 + size;
    if (c.data.size() == want) return Progress::done;
  }
  const DWORD n = static_cast<DWORD>(std::min<size_t>(kReadChunk, want - c.data.size()));
  if (c.buffer.size() < n) c.buffer.resize(kReadChunk);
  if (!c.begin([&](OVERLAPPED* ov) { return ::ReadFile(c.pipe.h, c.buffer.data(), n, nullptr, ov); }))
    return Progress::drop;
  return Progress::more;
}

void acknowledge(Pipe& c) {
  // The output buffer is empty, so the byte goes at once; a write still in
  // flight is cancelled (and waited for) when the client is dropped.
  (void)c.begin([&](OVERLAPPED* ov) { return ::WriteFile(c.pipe.h, &InstanceServer::ACK, 1, nullptr, ov); });
  if (c.pending && c.signalled()) {
    DWORD n = 0;
    (void)c.finish(n);
  }
}

DWORD wait_timeout(const std::vector<std::unique_ptr<Pipe>>& clients, bool listening) {
  // Without a waiting instance (one could not be made), try again shortly.
  DWORD ms = listening ? INFINITE : 1000;
  for (auto& c : clients) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(c->deadline - steady::now()).count();
    ms = std::min<DWORD>(ms, left < 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, 60'000)));
  }
  return ms;
}

void serve_clients(const std::shared_ptr<InstanceServer::State>& st,
                   const std::function<void(std::string)>& on_message, std::stop_token stop) {
  std::stop_callback wake(stop, [st] { ::SetEvent(st->wake.h); });
  std::unique_ptr<Pipe> listener = new_listener(st->first.release());
  std::vector<std::unique_ptr<Pipe>> clients;
  std::vector<HANDLE> handles;
  while (!stop.stop_requested()) {
    handles.assign({st->wake.h});
    if (listener) handles.push_back(listener->event.h);
    for (auto& c : clients) handles.push_back(c->event.h);
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                             wait_timeout(clients, listener != nullptr));
    if (r == WAIT_FAILED || stop.stop_requested()) break;

    const auto now = steady::now();
    std::vector<std::string> messages;
    std::vector<std::unique_ptr<Pipe>> kept, dropped;
    for (auto& c : clients) {
      Progress p = Progress::more;
      if (c->signalled()) p = read_some(*c);
      if (p == Progress::done) {
        acknowledge(*c);
        messages.push_back(c->data.substr(4));
      }
      (p == Progress::more && now < c->deadline ? kept : dropped).push_back(std::move(c));
    }
    clients = std::move(kept);

    if (listener && listener->signalled()) {
      DWORD n = 0;
      // ERROR_PIPE_CONNECTED left nothing in flight: connected as well.
      const bool connected = !listener->pending || listener->finish(n);
      if (connected) {
        listener->deadline = steady::now() + InstanceServer::CLIENT_DEADLINE;
        if (read_some(*listener) == Progress::more) {
          clients.push_back(std::move(listener));
        } else {
          dropped.push_back(std::move(listener));
        }
      } else if (!::DisconnectNamedPipe(listener->pipe.h) || !begin_connect(*listener)) {
        dropped.push_back(std::move(listener));
      }
    }
    // A new waiting instance before any old one closes: the pipe never
    // disappears while the launcher runs.
    if (!listener && clients.size() < kMaxClients) listener = new_listener(st->make_instance(false));
    dropped.clear();

    for (auto& m : messages) {
      if (stop.stop_requested()) break;
      on_message(std::move(m));
    }
  }
}

}  // namespace

std::filesystem::path instance_socket_path(const std::string& identifier) {
  // A backslash would make a name the pipe file system refuses.
  std::wstring id = win32::widen(identifier);
  std::replace(id.begin(), id.end(), L'\\', L'_');
  return std::filesystem::path(L"\\\\.\\pipe\\" + id + L"-" + win32::current_user_sid() + L".instance");
}

util::Result<std::filesystem::path> instance_socket_place(const std::string& identifier) {
  // Pipes have no folder; whose the pipe is, the sender asks its server.
  return instance_socket_path(identifier);
}

InstanceServer::~InstanceServer() {
  close();
}

util::Result<std::unique_ptr<InstanceServer>> InstanceServer::bind(const std::filesystem::path& path) {
  auto st = std::make_shared<State>();
  st->name = path.native();
  const std::wstring sid = win32::current_user_sid();
  const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")";
  if (sid.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                         sddl.c_str(), SDDL_REVISION_1, &st->security.descriptor, nullptr))
    return util::fail(util::ErrorCode::io, "The instance pipe could not be made.",
                      "owner-only security descriptor: " + win32::error_text(::GetLastError()));
  // The claim first: Wine 8 ignores FILE_FLAG_FIRST_PIPE_INSTANCE (it makes
  // one more instance of an existing pipe), so a named event of the same
  // scope tells a second server too. Both go with their process.
  SECURITY_ATTRIBUTES sa{sizeof sa, st->security.descriptor, FALSE};
  st->claim = win32::Handle(
      ::CreateEventW(&sa, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, claim_name(st->name).c_str()));
  DWORD err = ::GetLastError();
  if (st->claim.valid() && err == ERROR_ALREADY_EXISTS) st->claim.reset();
  if (st->claim.valid()) {
    st->first = win32::Handle(st->make_instance(true));
    err = ::GetLastError();
  }
  if (!st->first.valid()) {
    // The pipe exists: its first instance belongs to a live process (the name
    // goes with that process's last instance).
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY || err == ERROR_ALREADY_EXISTS)
      return util::fail(util::ErrorCode::in_use, "in use", win32::error_text(err));
    return util::fail(util::ErrorCode::io, "The instance pipe could not be made.",
                      "CreateNamedPipeW " + win32::narrow(st->name) + ": " + win32::error_text(err));
  }
  st->wake = win32::Handle(::CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr));
  if (!st->wake.valid())
    return util::fail(util::ErrorCode::io, "The instance pipe could not listen.",
                      "CreateEventW: " + win32::error_text(::GetLastError()));
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->state_ = std::move(st);
  return server;
}

void InstanceServer::serve(const std::shared_ptr<State>& st,
                           const std::function<void(std::string)>& on_message, std::stop_token stop) {
  serve_clients(st, on_message, stop);
}

void InstanceServer::close() {
  std::lock_guard lock(mutex_);
  if (closed_ || !state_) return;
  closed_ = true;
  // No file to remove: the pipe goes with its last instance, which the
  // listener closes as it ends (or the state, when it never started).
  end_listener();
}

std::vector<std::string> process_args() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::string current_directory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    if (n == 0) return {};
    if (n < dir.size()) {
      dir.resize(n);
      return win32::narrow(dir);
    }
    dir.resize(n);  // n counts the terminating null when the buffer was short
  }
  return {};
}

void exit_now(int code) {
  std::fflush(nullptr);
  // TerminateProcess on ourselves, not ExitProcess: ExitProcess runs the DLLs'
  // detach routines and the C runtime's atexit and static destructors, and
  // would first stop the other threads wherever they stand (a lock held
  // included). TerminateProcess ends the process as _exit does, and does
  // not return when it succeeds.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
