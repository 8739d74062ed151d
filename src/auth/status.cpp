/*
 * Builds the status object member by member, then serialises it to one compact JSON string.
 */
#include "auth/status.h"

#include "util/json.h"

namespace auth {

std::string to_json(const AuthStatus& s) {
  util::Json j = util::Json::object();
  j["status"] = s.status;
  j["message"] = s.message ? util::Json(*s.message) : util::Json(nullptr);
  return util::to_compact_json(j);
}

}  // namespace auth
