// The "launcher-auth-status" event payload: compact JSON, every member
// present, an absent message as null, invalid UTF-8 replaced. Pure; any thread.
#pragma once

#include <optional>
#include <string>

namespace auth {

struct AuthStatus {
  std::string status;  // "waiting", "exchanging", "complete", "error"
  std::optional<std::string> message;
};

std::string to_json(const AuthStatus& s);

}  // namespace auth
