// Wait Chain Traversal (advapi32): one synchronous session, closed with its
// object.
#include <windows.h>
// windows.h first: wct.h needs its types.
#include <wct.h>

#include <cstring>

#include "platform/handle_win32.h"
#include "platform/wait_chain.h"

namespace platform {

namespace {

// The SDK's WCT_MAX_NODE_COUNT, which mingw-w64's wct.h lacks.
constexpr size_t kMaxNodes = 16;

}  // namespace

util::Result<WaitChainSession> WaitChainSession::open() {
  HWCT session = ::OpenThreadWaitChainSession(0, nullptr);
  if (session == nullptr) {
    const DWORD err = ::GetLastError();
    // A system without the feature answers unavailable, so callers can tell that from a real
    // failure, which is io.
    return util::fail(err == ERROR_CALL_NOT_IMPLEMENTED || err == ERROR_NOT_SUPPORTED
                          ? util::ErrorCode::unavailable
                          : util::ErrorCode::io,
                      win32::error_text(err), "OpenThreadWaitChainSession");
  }
  return WaitChainSession(session);
}

WaitChainSession::~WaitChainSession() {
  // The session is null once it has been moved to another object, which then closes it.
  if (session_ != nullptr) ::CloseThreadWaitChainSession(static_cast<HWCT>(session_));
}

util::Result<WaitChain> WaitChainSession::thread_wait_chain(uint32_t thread_id, size_t max_nodes) const {
  if (session_ == nullptr) return win32::os_fail(ERROR_INVALID_HANDLE, "GetThreadWaitChain");
  // Asking for 20 nodes passes room for 16 to the system; out.nodes still gets 20 entries, the
  // last four left at their defaults.
  const size_t room = std::min(max_nodes, kMaxNodes);
  std::vector<WAITCHAIN_NODE_INFO> nodes(room);
  DWORD count = static_cast<DWORD>(room);
  BOOL cycle = FALSE;
  // With no room asked for, the system is not called and the answer is an empty chain without a
  // cycle.
  if (room > 0 &&
      !::GetThreadWaitChain(static_cast<HWCT>(session_), 0, 0, thread_id, &count, nodes.data(), &cycle))
    return win32::os_fail(::GetLastError(), "GetThreadWaitChain");
  WaitChain out;
  out.nodes.resize(max_nodes);
  out.count = room > 0 ? count : 0;
  out.cycle = cycle != FALSE;
  // Bounded by room as well, so that a count larger than the buffer cannot lead past its end.
  for (size_t i = 0; i < std::min<size_t>(out.count, room); ++i) {
    const WAITCHAIN_NODE_INFO& n = nodes[i];
    WaitChainNode& node = out.nodes[i];
    node.object_type = n.ObjectType;
    node.object_status = n.ObjectStatus;
    // ThreadObject and LockObject share one union, so the type decides which of them may be read.
    if (n.ObjectType == WctThreadType) {
      node.process_id = n.ThreadObject.ProcessId;
      node.thread_id = n.ThreadObject.ThreadId;
      node.wait_time = n.ThreadObject.WaitTime;
      node.context_switches = n.ThreadObject.ContextSwitches;
    } else {
      // Both sides hold 128 UTF-16 units, 256 bytes; the check stops the build if the sizes ever
      // differ, as the copy would then overrun one of them.
      static_assert(sizeof(n.LockObject.ObjectName) == sizeof(node.object_name));
      std::memcpy(node.object_name.data(), n.LockObject.ObjectName, sizeof(node.object_name));
    }
  }
  return out;
}

}  // namespace platform
