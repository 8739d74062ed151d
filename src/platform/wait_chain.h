// Wait Chain Traversal: what a thread waits for, and who holds that.
//
// Linux has no equivalent (a futex does not name its owner), so opening a
// session answers the OS's "not supported" error (EOPNOTSUPP's text). Any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "util/error.h"

namespace platform {

// WAITCHAIN_NODE_INFO: a thread node (object_type 8) fills the thread
// fields; any other node fills object_name (128 UTF-16 units, NUL-terminated
// unless full).
struct WaitChainNode {
  int32_t object_type = 0;
  int32_t object_status = 0;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  uint32_t wait_time = 0;
  uint32_t context_switches = 0;
  std::array<char16_t, 128> object_name{};
};

struct WaitChain {
  std::vector<WaitChainNode> nodes;  // as many as were asked for
  uint32_t count = 0;                // the nodes the system filled
  bool cycle = false;
};

class WaitChainSession {
 public:
  // OpenThreadWaitChainSession (synchronous: flags 0, no callback).
  static util::Result<WaitChainSession> open();
  // GetThreadWaitChain on this session (flags 0) with room for `max_nodes`
  // nodes (at most 16 are filled).
  util::Result<WaitChain> thread_wait_chain(uint32_t thread_id, size_t max_nodes) const;

  WaitChainSession(WaitChainSession&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
  WaitChainSession& operator=(WaitChainSession&&) = delete;
  WaitChainSession(const WaitChainSession&) = delete;
  WaitChainSession& operator=(const WaitChainSession&) = delete;
  // CloseThreadWaitChainSession.
  ~WaitChainSession();

 private:
  explicit WaitChainSession(void* session) : session_(session) {}
  void* session_ = nullptr;  // Windows: the HWCT
};

}  // namespace platform
