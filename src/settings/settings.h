// The player's launcher settings: the record, its file
// `launcher-settings.json` in the roaming application folder, the load-once
// cache in the managed state SettingsState, the checks of a requested change
// (resolution bounds, launch-options rules), the confirmation that the player
// typed the launch options themselves (a SHA-256 in the registry), the game's
// command-line arguments and the start-with-Windows value under the Run key.
//
// Threads: every function may be called from any thread. current_settings is
// used from the main thread, the runtime's tasks and the self-update thread;
// save_requested_settings runs on the main thread and game_arguments on the
// task that starts the game, each blocking its own thread while the
// confirmation box is open.
//
// Locks: SettingsState's mutex is held while the file is loaded on first use
// and while the record is copied or replaced. A second mutex, the writer lock
// (private to this module), is held for a whole write: the file replaced on
// disk, then SettingsState replaced, so concurrent writers cannot leave the
// file and the record in use disagreeing. Order: writer lock, then
// SettingsState's mutex. Neither is held while a message box is shown.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {
class CommandRegistry;
}  // namespace mavren

namespace settings {

struct Resolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// 640..7680 by 480..4320, all four bounds included.
bool resolution_supported(const Resolution& resolution);

enum class DisplayMode { Default, Fullscreen, Windowed, Borderless };
enum class AfterLaunch { Minimize, Tray, Stay };

// The JSON strings: "default", "fullscreen", ... and "minimize", "tray", "stay".
std::string_view to_string(DisplayMode mode);
std::string_view to_string(AfterLaunch after);

// Field names are the JSON keys, in file order.
struct LauncherSettings {
  std::optional<Resolution> resolution;
  DisplayMode displayMode = DisplayMode::Default;
  std::string launchOptions;
  AfterLaunch afterLaunch = AfterLaunch::Minimize;
  bool closeToTray = true;
  bool discordPresence = true;
  bool autoUpdate = true;
  bool operator==(const LauncherSettings&) const = default;
};

// The `request` of save_launcher_settings.
struct SaveSettingsRequest {
  LauncherSettings settings;
  bool startWithWindows = false;
  bool operator==(const SaveSettingsRequest&) const = default;
};

// The answer of launcher_settings and save_launcher_settings.
struct LauncherSettingsView {
  LauncherSettings settings;
  bool startWithWindows = false;
  bool startWithWindowsSupported = true;
  bool operator==(const LauncherSettingsView&) const = default;
};

// Managed by the framework; empty until the first current_settings.
struct SettingsState {
  std::mutex mutex;
  std::optional<LauncherSettings> settings;
  // Told of every record the page saved, after it is in place (on the saving
  // thread, no lock held). Start-up wires the modules that follow a setting
  // (presence's switch); set before the application runs, read-only after.
  std::vector<std::function<void(const LauncherSettings&)>> on_saved;
};

// The failure of a check; text() is the sentence the page receives.
struct SettingsError {
  enum class Kind { UnsupportedResolution, InvalidLaunchOptions, DeniedLaunchOption };
  Kind kind = Kind::InvalidLaunchOptions;
  std::string token;  // DeniedLaunchOption: the token as the player typed it

  std::string text() const;
  bool operator==(const SettingsError&) const = default;
};

// Tokens that could point the game elsewhere or open it to remote control.
inline constexpr std::array<std::string_view, 15> DENIED_LAUNCH_OPTIONS = {
    "-game",       "+rcon",         "-tools",         "-hijack",        "-basedir",
    "-usercon",    "+connect",      "-insecure",      "+password",      "+playdemo",
    "-netconport", "+rcon_address", "-allowmultiple", "+rcon_password", "-netconpassword"};

inline constexpr size_t MAX_LAUNCH_OPTIONS_BYTES = 512;
inline constexpr size_t MAX_LAUNCH_OPTIONS_TOKENS = 48;

inline constexpr std::string_view SETTINGS_FILE_NAME = "launcher-settings.json";
inline constexpr std::string_view SAVE_FAILED = "Launcher settings could not be saved.";
// A save removes the settings file's leftover temporaries at least this old.
inline constexpr std::chrono::seconds STALE_TEMPORARY_AGE{300};
inline constexpr std::string_view OPTIONS_NOT_CHANGED = "Launch options were not changed.";
inline constexpr std::string_view START_WITH_WINDOWS_FAILED = "Start with Windows could not be changed.";

// ---- the record and its file ----

// The file's path; none when the roaming configuration folder is unknown.
std::optional<std::filesystem::path> settings_path(const framework::AppHandle& app);

// A copy of the record in use; the first call loads the file, and any fault
// of the file gives the default record in full (nothing logged, the file left
// as it is). Never fails.
LauncherSettings current_settings(const framework::AppHandle& app);

// Replaces the file (beside it, then moved into place) and the record in use;
// SAVE_FAILED when the folder or the file cannot be written, and then the
// record in use stays as it was.
util::Result<void> write_settings(const framework::AppHandle& app, const LauncherSettings& settings);

// ---- checks ----

// The tokens of `text` in order, or the first rule it breaks: over 512 bytes,
// over 48 tokens, a byte outside [A-Za-z0-9 \t+,-.:=_], a denied token.
std::expected<std::vector<std::string>, SettingsError> parse_launch_options(std::string_view text);

// ---- confirmation of launch options ----

// Records SHA-256(trimmed text) as the newest confirmation; failures dropped.
void store_confirmed_launch_options(std::string_view text);
// True only when the recorded confirmation is the SHA-256 of the trimmed text.
bool launch_options_confirmed(std::string_view text);

// ---- the bodies that use the settings ----

// The body of save_launcher_settings; `owner` owns the confirmation box.
util::Result<LauncherSettingsView> save_requested_settings(const framework::AppHandle& app,
                                                           std::optional<framework::Window> owner,
                                                           const SaveSettingsRequest& request);

// The game's arguments from the settings in use. Options that were never
// confirmed are asked for; declined ones are removed from the settings and
// left out. Never fails.
std::vector<std::string> game_arguments(const framework::AppHandle& app,
                                        std::optional<framework::Window> owner);

// ---- start with Windows ----

// The value "MAVREN" exists under the current user's Run key as a string.
bool start_with_windows_enabled();
// Writes `"<exe>" --minimized` or deletes the value; never creates the key.
util::Result<void> set_start_with_windows(bool on);

// ---- JSON ----

// The argument readers: unknown keys refused, missing settings fields take
// their defaults, the array form accepted. Content is not checked here.
util::Result<LauncherSettings> read_launcher_settings_arg(const util::Json& value);
util::Result<SaveSettingsRequest> read_save_settings_request(const util::Json& value);

// The file reader: one JSON object, strict, plus the resolution bounds and the
// launch-options rules. None for any fault.
std::optional<LauncherSettings> read_settings_file(std::string_view text);

util::Json to_json(const Resolution& resolution);
util::Json to_json(const LauncherSettings& settings);
util::Json to_json(const LauncherSettingsView& view);
// The file's text: two-space pretty JSON, no final line break.
std::string settings_file_text(const LauncherSettings& settings);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace settings
