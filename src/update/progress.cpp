/*
 * Turns one progress record into JSON text, with the counts and byte figures as numbers and the
 * rest as strings.
 */
#include "update/progress.h"

#include "util/json.h"

namespace update {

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

}  // namespace update
