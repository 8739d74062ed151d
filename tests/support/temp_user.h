// A fresh user in a temporary HOME, shared by the in-process launcher
// (HeadlessLauncher, which sets these variables on itself) and the real
// binary's child processes (LauncherUser, which hands them to each launch):
// its XDG folders, a folder of recording `xdg-open`/`dbus-send`/`gio` first
// on PATH, and the record those programs leave. Plain functions; no threads,
// no locks.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Environment changes by name; nullopt unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Creates under `home` the folders the variables below name: run (0700),
// bin with the recording programs, .config, .local/share and .cache.
void make_user_folders(const std::filesystem::path& home);

// HOME and the XDG folders under `home`, `home`/bin first on PATH, and
// nothing of the test machine's own user: APPDATA (set to `appdata` when
// given), MAVREN_REGISTRY_DIR, WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS,
// XDG_DOWNLOAD_DIR, XDG_STATE_HOME and the ProgramFiles variables unset.
EnvChanges user_environment(const std::filesystem::path& home,
                            const std::optional<std::filesystem::path>& appdata = std::nullopt);

// $XDG_CONFIG_HOME/com.mavrencsgo.launcher (settings, game folder, icon).
std::filesystem::path roaming_dir_of(const std::filesystem::path& home);
// $XDG_DATA_HOME/com.mavrencsgo.launcher/logs.
std::filesystem::path log_dir_of(const std::filesystem::path& home);
// The registry stand-in's folder.
std::filesystem::path registry_dir_of(const std::filesystem::path& home);

// Writes bytes to roaming_dir_of(home)/rel, creating its folders; throws when it cannot.
void write_roaming_file(const std::filesystem::path& home, const std::string& rel, const std::string& bytes);

// Writes an executable shell script that records its argv to `log` and exits 0.
void write_recording_program(const std::filesystem::path& path, const std::filesystem::path& log);

// Argument vectors the recording programs under `home` were started with, in order.
std::vector<std::vector<std::string>> recorded_openings(const std::filesystem::path& home);

}  // namespace testsupport
