// Pieces shared by the settings module's own files; not for other modules.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "framework/app.h"
#include "settings/settings.h"

namespace settings::detail {

// Held for a whole write (file, then SettingsState). Taken before
// SettingsState's mutex, never while a message box is shown.
std::mutex& writer_lock();

// write_settings for a caller that already holds writer_lock().
util::Result<void> write_settings_locked(const framework::AppHandle& app, const LauncherSettings& settings);

// Shows the launch-options confirmation for `trimmed_options`; true only on Yes.
bool confirm_launch_options(const framework::AppHandle& app, const std::optional<framework::Window>& owner,
                            const std::string& trimmed_options);

}  // namespace settings::detail
