// The workshop commands: sync_workshop (a task) and workshop_status (at once).
#include "commands/registry.h"
#include "workshop/workshop.h"

namespace workshop {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  // Success answers null: the sync gives no data back here, and its failure leaves through
  // MAVREN_TRY as the command's own error.
  registry.add("sync_workshop", CommandMode::async, [](CommandCall& call) -> util::Result<util::Json> {
    MAVREN_TRY(sync_workshop(call.app(), call.window(), call.config));
    return util::Json(nullptr);
  });
  registry.add("workshop_status", CommandMode::sync, [](CommandCall&) -> util::Result<util::Json> {
    util::Json all = util::Json::array();
    // With nothing in the snapshot the answer is still an empty array, not null.
    for (const auto& p : progress_snapshot()) all.push_back(progress_json(p));
    return all;
  });
}

}  // namespace workshop
