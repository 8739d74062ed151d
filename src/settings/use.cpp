// The two bodies that act on the settings: saving a change the page asks for,
// and building the game's command line from the settings in use.
#include "logs/logs.h"
#include "settings/internal.h"
#include "settings/settings.h"
#include "util/utf8.h"

namespace settings {
namespace {

void add_display_mode(std::vector<std::string>& args, DisplayMode mode) {
  switch (mode) {
    case DisplayMode::Default:
      break;
    case DisplayMode::Fullscreen:
      args.emplace_back("-fullscreen");
      break;
    case DisplayMode::Windowed:
      args.emplace_back("-windowed");
      break;
    case DisplayMode::Borderless:
      args.emplace_back("-windowed");
      args.emplace_back("-noborder");
      break;
  }
}

// Removes `declined` (trimmed) from the record in use. The record is read
// again under the writer lock: a save from the page while the box was open
// has replaced the options the player declined and must not be undone.
void remove_declined_options(const framework::AppHandle& app, const std::string& declined) {
  std::lock_guard writer(detail::writer_lock());
  LauncherSettings now = current_settings(app);
  if (util::trim_unicode_white_space(now.launchOptions) != declined) return;
  now.launchOptions.clear();
  (void)detail::write_settings_locked(app, now);
}

}  // namespace

util::Result<LauncherSettingsView> save_requested_settings(const framework::AppHandle& app,
                                                           std::optional<framework::Window> owner,
                                                           const SaveSettingsRequest& request) {
  const LauncherSettings& wanted = request.settings;
  if (wanted.resolution && !resolution_supported(*wanted.resolution))
    return util::fail(SettingsError{SettingsError::Kind::UnsupportedResolution, {}}.text());
  if (auto checked = parse_launch_options(wanted.launchOptions); !checked)
    return util::fail(checked.error().text());

  // Compared with the options in use, not with the recorded confirmation:
  // options in use that were never confirmed are asked for at the game start.
  const std::string new_options = util::trim_unicode_white_space(wanted.launchOptions);
  const std::string old_options = util::trim_unicode_white_space(current_settings(app).launchOptions);
  const bool ask = new_options != old_options && !new_options.empty();
  if (ask && !detail::confirm_launch_options(app, owner, new_options))
    return util::fail(std::string(OPTIONS_NOT_CHANGED));

  MAVREN_TRY(write_settings(app, wanted));
  if (ask) store_confirmed_launch_options(new_options);
  if (auto state = app.state<SettingsState>())
    for (const auto& observer : state->on_saved) observer(wanted);
  if (request.startWithWindows != start_with_windows_enabled()) {
    MAVREN_TRY(set_start_with_windows(request.startWithWindows));
  }
  return LauncherSettingsView{wanted, start_with_windows_enabled(), true};
}

std::vector<std::string> game_arguments(const framework::AppHandle& app,
                                        std::optional<framework::Window> owner) {
  LauncherSettings settings = current_settings(app);
  const std::string options = util::trim_unicode_white_space(settings.launchOptions);
  if (!options.empty() && !launch_options_confirmed(options)) {
    if (detail::confirm_launch_options(app, owner, options)) {
      store_confirmed_launch_options(options);
    } else {
      logs::warn("launch options changed outside the launcher were not confirmed");
      settings.launchOptions.clear();
      remove_declined_options(app, options);
    }
  }

  std::vector<std::string> args;
  add_display_mode(args, settings.displayMode);
  if (settings.resolution) {
    args.emplace_back("-w");
    args.emplace_back(std::to_string(settings.resolution->width));
    args.emplace_back("-h");
    args.emplace_back(std::to_string(settings.resolution->height));
  }
  bool any_plus = false;
  if (auto tokens = parse_launch_options(settings.launchOptions)) {
    for (auto& token : *tokens) {
      any_plus = any_plus || token.starts_with('+');
      args.push_back(std::move(token));
    }
  }
  if (any_plus) args.emplace_back("+host_writeconfig");
  return args;
}

}  // namespace settings
