/*
 * Turns the launcher's event payloads into compact JSON text, one to_json overload per type, each
 * building an object whose keys are the names the pages receive.
 */
#include "lib/payloads.h"

#include "util/json.h"

namespace mavren {
namespace {

// Keeps the key in the object with a null value, so a reader finds the same keys whether or not a
// value is set.
template <class T>
util::Json or_null(const std::optional<T>& v) {
  return v ? util::Json(*v) : util::Json(nullptr);
}

}  // namespace

std::string to_json(const Heartbeat& h) {
  util::Json j = util::Json::object();
  j["running"] = h.running;
  j["confirmed"] = h.confirmed;
  return util::to_compact_json(j);
}

std::string to_json(const AuthStatus& s) {
  util::Json j = util::Json::object();
  j["status"] = s.status;
  j["message"] = or_null(s.message);
  return util::to_compact_json(j);
}

std::string to_json(const GameFilesProgress& p) {
  util::Json j = util::Json::object();
  j["version"] = p.version;
  j["file"] = p.file;
  j["completed"] = p.completed;
  j["total"] = p.total;
  j["bytes_done"] = p.bytes_done;
  j["bytes_total"] = p.bytes_total;
  return util::to_compact_json(j);
}

std::string to_json(const LauncherUpdateStatus& s) {
  util::Json j = util::Json::object();
  j["status"] = s.status;
  j["version"] = or_null(s.version);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["error"] = or_null(s.error);
  // Keys are written out by hand and do not follow the field names: this one is camel case, while
  // bytes_done above keeps its underscore. Renaming a field leaves the JSON unchanged.
  j["gameRunning"] = s.game_running;
  return util::to_compact_json(j);
}

std::string to_json(const Progress& p) {
  util::Json j = util::Json::object();
  j["id"] = p.id;
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = or_null(p.total);
  j["error"] = or_null(p.error);
  return util::to_compact_json(j);
}

}  // namespace mavren
