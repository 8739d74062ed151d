// The log folder and the log upload from the page.
#include "commands/registry.h"
#include "logs/logs.h"
#include "logs/upload.h"

namespace logs {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("open_launcher_logs", CommandMode::sync,
               [](CommandCall&) { return mavren::done(open_log_folder()); });
  registry.add("send_launcher_logs", CommandMode::async, [](CommandCall& call) -> util::Result<util::Json> {
    return uploaded_json(MAVREN_TRY(send_launcher_logs(call.window(), call.config)));
  });
}

}  // namespace logs
