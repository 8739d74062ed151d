#include "updater/status.h"

#include "util/json.h"

namespace updater {
namespace {

template <class T>
util::Json or_null(const std::optional<T>& v) {
  return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace

std::string to_json(const LauncherUpdateStatus& s) {
  util::Json j = util::Json::object();
  j["status"] = s.status;
  j["version"] = or_null(s.version);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["error"] = or_null(s.error);
  j["gameRunning"] = s.game_running;
  return util::to_compact_json(j);
}

}  // namespace updater
