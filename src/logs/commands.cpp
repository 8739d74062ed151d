// The log folder and the log upload (not built yet).
#include "commands/registry.h"
#include "logs/logs.h"

namespace logs {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("open_launcher_logs", CommandMode::sync,
               [](CommandCall&) { return mavren::done(open_log_folder()); });
  registry.add("send_launcher_logs", CommandMode::async, [](CommandCall&) { return mavren::not_yet(); });
}

}  // namespace logs
