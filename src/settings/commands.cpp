// The settings page's two commands.
#include "commands/registry.h"
#include "settings/settings.h"

namespace settings {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::CommandCall;
  using mavren::CommandMode;
  registry.add("launcher_settings", CommandMode::sync, [](CommandCall& c) -> util::Result<util::Json> {
    // The record comes from the cache in SettingsState, while the start-with-Windows flag is asked
    // for on each call, as LauncherSettings has no field for it. The last value is
    // startWithWindowsSupported.
    LauncherSettingsView view{current_settings(c.app()), start_with_windows_enabled(), true};
    return to_json(view);
  });
  registry.add<SaveSettingsRequest>(
      "save_launcher_settings", CommandMode::sync,
      [](const mavren::Args& a) {
        return a.required<SaveSettingsRequest>("request", read_save_settings_request);
      },
      [](CommandCall& c, SaveSettingsRequest request) -> util::Result<util::Json> {
        // A failure returns here with its error, so a view is sent only after a successful save.
        auto view = MAVREN_TRY(save_requested_settings(c.app(), c.window(), request));
        return to_json(view);
      });
}

}  // namespace settings
