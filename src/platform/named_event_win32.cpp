// Named auto-reset events of the Windows kernel. The handle is kept in the
// interface's descriptor slot (handle_win32.h says why it fits).
#include <windows.h>

#include <utility>

#include "platform/handle_win32.h"
#include "platform/named_event.h"

namespace platform {

namespace {

// Counted in bytes of the caller's text, before it is widened.
constexpr size_t kMaxNameBytes = 200;

// An embedded NUL is refused because the kernel calls take c_str() and would stop there: "a\0b"
// would name the event "a".
util::Result<std::wstring> kernel_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.find('\0') != std::string_view::npos)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_NAME), "event name length");
  return win32::widen(name);
}

// True when the handle was signalled, false at the time-out; no time-out waits without end. On an
// auto-reset event a successful wait also resets it, so the callers need no separate reset.
util::Result<bool> wait_handle(HANDLE h, std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = INFINITE;
  if (timeout) {
    // A negative time-out becomes 0, a mere test of the state; 5,000,000,000 ms becomes
    // 4,294,967,294.
    const auto count = std::max<int64_t>(0, timeout->count());
    // INFINITE is 0xFFFFFFFF: longer waits are capped just below it.
    ms = static_cast<DWORD>(std::min<int64_t>(count, INFINITE - 1));
  }
  switch (::WaitForSingleObject(h, ms)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    default:
      return win32::os_fail(::GetLastError(), "WaitForSingleObject");
  }
}

}  // namespace

// create() and open() here pass the name straight to the kernel and never ask for a folder.
util::Result<std::filesystem::path> NamedEvent::folder() {
  return util::fail(util::ErrorCode::unavailable, win32::error_text(ERROR_NOT_SUPPORTED),
                    "named events live in the kernel's object namespace, not in a folder");
}

// There is no file to remove, unlike with a FIFO: the kernel drops the event when its last handle
// is closed.
NamedEvent::~NamedEvent() {
  if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
}

// The source is left with -1, so just one of the two objects closes the handle.
NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      owner_(std::exchange(other.owner_, false)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // The handle held so far must be closed before fd_ is overwritten, or it would leak. The
    // self-assignment test above keeps this from closing the very handle being moved.
    if (fd_ != -1) ::CloseHandle(win32::int_to_handle(fd_));
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    fd_ = std::exchange(other.fd_, -1);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

util::Result<NamedEvent> NamedEvent::create(std::string_view name) {
  const std::wstring wide = MAVREN_TRY(kernel_name(name));
  win32::Handle h(::CreateEventW(nullptr, /*bManualReset=*/FALSE, /*bInitialState=*/FALSE, wide.c_str()));
  // For a name already in use CreateEventW still succeeds, with a handle to the existing event;
  // only the last error tells the two cases apart, so it has to be read before another system call
  // can change it.
  if (!h.valid()) return win32::os_fail(::GetLastError(), "CreateEventW " + std::string(name));
  // An event whose holders are all gone no longer exists, so this is a live one.
  if (::GetLastError() == ERROR_ALREADY_EXISTS)
    return util::fail(util::ErrorCode::in_use, win32::error_text(ERROR_ALREADY_EXISTS),
                      "event exists: " + std::string(name));
  NamedEvent event;
  event.name_ = std::string(name);
  // release() hands the handle over to the event, whose destructor closes it from here on.
  event.fd_ = win32::handle_to_int(h.release());
  event.owner_ = true;
  return event;
}

util::Result<NamedEvent> NamedEvent::open(std::string_view name) {
  const std::wstring wide = MAVREN_TRY(kernel_name(name));
  // EVENT_MODIFY_STATE is what SetEvent needs, SYNCHRONIZE what the waits need. For an unknown
  // name the error is ERROR_FILE_NOT_FOUND, which win32::os_fail turns into not_found.
  win32::Handle h(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, wide.c_str()));
  if (!h.valid()) return win32::os_fail(::GetLastError(), "OpenEventW " + std::string(name));
  NamedEvent event;
  event.name_ = std::string(name);
  event.fd_ = win32::handle_to_int(h.release());
  return event;
}

util::Result<void> NamedEvent::set() const {
  if (fd_ == -1)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_HANDLE), "no event");
  if (!::SetEvent(win32::int_to_handle(fd_))) return win32::os_fail(::GetLastError(), "SetEvent");
  return {};
}

bool NamedEvent::consume() const {
  if (fd_ == -1) return false;
  // The zero time-out never blocks, and the wait that finds the signal also resets it. A failed
  // wait answers false, like an event that is not signalled.
  return ::WaitForSingleObject(win32::int_to_handle(fd_), 0) == WAIT_OBJECT_0;
}

util::Result<bool> NamedEvent::wait(std::optional<std::chrono::milliseconds> timeout) const {
  if (fd_ == -1)
    return util::fail(util::ErrorCode::invalid, win32::error_text(ERROR_INVALID_HANDLE), "no event");
  return wait_handle(win32::int_to_handle(fd_), timeout);
}

}  // namespace platform
