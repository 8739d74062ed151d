/*
 * Keeps the latest progress report of each map id and passes every report on as an event.
 * report_progress stores the record under the lock and then emits that same record as JSON, while
 * progress_snapshot copies the table under the same lock.
 */
#include "workshop/progress.h"

#include "framework/app.h"

namespace workshop {

using util::or_null;

ProgressTable WORKSHOP_PROGRESS;

util::Json progress_json(const Progress& p) {
  util::Json j = util::Json::object();
  j["id"] = p.id;
  j["phase"] = p.phase;
  j["downloaded"] = p.downloaded;
  j["total"] = or_null(p.total);
  j["error"] = or_null(p.error);
  return j;
}

std::string to_json(const Progress& p) {
  return util::to_compact_json(progress_json(p));
}

void report_progress(const framework::AppHandle* app, const std::string& id, const std::string& phase,
                     uint64_t downloaded, std::optional<uint64_t> total, std::optional<std::string> error) {
  Progress record{id, phase, downloaded, total, std::move(error)};
  {
    std::lock_guard lock(WORKSHOP_PROGRESS.mutex);
    WORKSHOP_PROGRESS.entries.insert_or_assign(record.id, record);
  }
  // Emits the local record, not the table's entry, which another thread may have replaced since
  // the lock was released.
  if (app && *app) (void)app->emit(PROGRESS_EVENT, to_json(record));
}

std::vector<Progress> progress_snapshot() {
  std::lock_guard lock(WORKSHOP_PROGRESS.mutex);
  std::vector<Progress> out;
  out.reserve(WORKSHOP_PROGRESS.entries.size());
  for (const auto& [id, p] : WORKSHOP_PROGRESS.entries) out.push_back(p);
  return out;
}

}  // namespace workshop
