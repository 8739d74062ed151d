// The window's and the shell page's own commands: the title bar's buttons,
// the hand-over to the site, the version, the match-found toast and the
// links that leave for Steam or the browser.
#include <fmt/format.h>

#include "commands/registry.h"
#include "deep_links/deep_links.h"
#include "identity/identity.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace mavren {

std::atomic<bool> SHELL_READY{false};

namespace {

using util::Json;
using util::Result;

// Answers the state it asked for, without reading the window again: a windowed launcher gives
// true. If the current state can't be read, nothing is changed.
Result<Json> toggle_fullscreen(const framework::Window& w) {
  const bool now = MAVREN_TRY(w.is_fullscreen());
  MAVREN_TRY(w.set_fullscreen(!now));
  return Json(!now);
}

// Follows the same order as the CloseRequested branch of on_main_window_event: closeToTray comes
// first, and the quit question is asked only when the launcher would really exit. A declined quit
// answers null and is not an error.
Result<Json> close_launcher(const framework::AppHandle& app, const framework::Window& w) {
  if (settings::current_settings(app).closeToTray) return done(close_to_tray(w));
  if (confirm_quit(app)) app.exit(0);
  return Json(nullptr);
}

// Zero seconds selects the text without a number; 20 gives "Accept within 20 seconds."
Result<Json> notify_match_found(const framework::AppHandle& app, uint8_t seconds) {
  std::string body = seconds == 0 ? std::string("Accept before the timer runs out.")
                                  : fmt::format("Accept within {} seconds.", seconds);
  framework::ToastRequest toast{std::string(IDENTIFIER), "Match found", body, std::nullopt};
  // The icon is optional: without a data directory the toast is still shown, with no icon path.
  if (auto dir = app.app_data_dir()) toast.icon_path = *dir + "/notification-icon.png";
  return done(app.show_toast(toast));
}

// Every page but "install" opens Steam's main window. Since read_steam_page accepts just two
// names, that branch stands for "client".
Result<Json> open_steam(const std::string& page) {
  std::string url =
      page == "install" ? fmt::format("steam://install/{}", 4465480) : std::string("steam://open/main");
  if (!platform::shell_open(url)) return util::fail(util::ErrorCode::failed, "Steam could not be opened.");
  return Json(nullptr);
}

// Opens the href of the parsed address and not the text received, so what was checked is also what
// is handed to the system. The error code tells a link that is not allowed (refused) from a
// browser that didn't start (failed).
Result<Json> open_external(const std::string& text) {
  auto url = is_allowed_external_url(text);
  if (!url) return util::fail(util::ErrorCode::refused, "That link can't be opened from the launcher.");
  if (!platform::shell_open(url->href()))
    return util::fail(util::ErrorCode::failed, "Your browser could not be opened.");
  return Json(nullptr);
}

Result<std::string> read_steam_page(const Json& v) {
  static constexpr std::array<std::string_view, 2> variants{"install", "client"};
  return util::jsonread::read_variant(v, variants);
}

}  // namespace

// Commands with an argument are registered with two functions: the first reads and checks the
// argument, the second gets the typed value.
void register_shell_commands(CommandRegistry& registry) {
  using Mode = CommandMode;
  registry.add("shell_ready", Mode::sync, [](CommandCall&) -> Result<Json> {
    SHELL_READY.exchange(true);
    return Json(nullptr);
  });
  registry.add("minimize_launcher", Mode::sync,
               [](CommandCall& c) -> Result<Json> { return done(c.window().minimize()); });
  registry.add("start_launcher_drag", Mode::sync,
               [](CommandCall& c) -> Result<Json> { return done(c.window().start_dragging()); });
  registry.add("toggle_launcher_fullscreen", Mode::sync,
               [](CommandCall& c) -> Result<Json> { return toggle_fullscreen(c.window()); });
  registry.add("close_launcher", Mode::sync,
               [](CommandCall& c) -> Result<Json> { return close_launcher(c.app(), c.window()); });
  // The one async command here, because the site check blocks its thread. With the default timeout
  // the worst case is six attempts of 8 seconds and five pauses of 4, so 68 seconds.
  registry.add("open_launcher", Mode::async,
               [](CommandCall& c) -> Result<Json> { return done(open_launcher(c.config, c.window())); });
  registry.add("launcher_version", Mode::sync,
               [](CommandCall&) -> Result<Json> { return Json(std::string(LAUNCHER_VERSION)); });
  registry.add<uint64_t>(
      "notify_match_found", Mode::sync,
      [](const Args& a) {
        // The limit of 255 makes the cast to uint8_t below lossless; without it 256 would arrive
        // as 0 and pick the text without a number.
        return a.required<uint64_t>(
            "seconds", [](const Json& v) { return util::jsonread::read_unsigned(v, 255, "u8"); });
      },
      [](CommandCall& c, uint64_t seconds) {
        return notify_match_found(c.app(), static_cast<uint8_t>(seconds));
      });
  registry.add<std::string>(
      "open_steam", Mode::sync,
      [](const Args& a) { return a.required<std::string>("page", read_steam_page); },
      [](CommandCall&, std::string page) { return open_steam(page); });
  // The reader only delivers the string; whether the link may leave the launcher is decided in
  // open_external.
  registry.add<std::string>(
      "open_external", Mode::sync,
      [](const Args& a) { return a.required<std::string>("url", read_string_arg); },
      [](CommandCall&, std::string url) { return open_external(url); });
}

}  // namespace mavren
