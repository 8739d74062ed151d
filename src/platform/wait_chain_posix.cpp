/*
 * Answers each wait chain request with the "not supported" error; open() never yields a session,
 * so the destructor has nothing to release.
 */
#include "platform/wait_chain.h"

#include <cerrno>
#include <cstring>

#include "platform/os_file.h"

namespace platform {

namespace {
std::unexpected<util::Error> not_supported() {
  return util::fail(util::ErrorCode::unavailable, os_error_text(EOPNOTSUPP), std::strerror(EOPNOTSUPP));
}
}  // namespace

util::Result<WaitChainSession> WaitChainSession::open() {
  return not_supported();
}

WaitChainSession::~WaitChainSession() = default;

util::Result<WaitChain> WaitChainSession::thread_wait_chain(uint32_t, size_t) const {
  return not_supported();
}

}  // namespace platform
