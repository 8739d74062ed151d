#include "workshop/progress.h"

#include "util/json.h"

namespace workshop {

using util::or_null;

std::string to_json(const Progress& p) {
  util::Json j = util::Json::object();
  j["id"] = p.id;
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = or_null(p.total);
  j["error"] = or_null(p.error);
  return util::to_compact_json(j);
}

}  // namespace workshop
