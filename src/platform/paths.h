// The known folders, the process environment and facts about the running
// program, in the terms the launcher's modules use on Windows. On Linux the
// known folders come from the XDG base-directory variables (the system's own
// way to name them) with their documented defaults under $HOME.
//
// Threads: every function may be called from any thread. get_env, set_env and
// the folder lookups serialise on one internal mutex, so the launcher's own
// reads and writes of the environment never race; libraries that call
// getenv() directly are outside that lock, so set_env belongs to start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace platform {

// Roaming application data (FOLDERID_RoamingAppData): $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config; none when neither is usable.
std::optional<std::filesystem::path> roaming_app_data_dir();
// Local application data (FOLDERID_LocalAppData): $XDG_DATA_HOME when
// absolute, else $HOME/.local/share; none when neither is usable.
std::optional<std::filesystem::path> local_app_data_dir();
// The user's Downloads folder (FOLDERID_Downloads): XDG_DOWNLOAD_DIR from
// user-dirs.dirs in the roaming folder ("$HOME/..." or an absolute path),
// else $HOME/Downloads. The folder may not exist yet.
std::optional<std::filesystem::path> downloads_dir();

// A variable of the process environment; none when unset. A name that no
// variable can have (empty, containing '=' or NUL) answers none.
std::optional<std::string> get_env(std::string_view name);
// Sets (overwrites) a variable. Invalid names or values with NUL are ignored.
void set_env(std::string_view name, std::string_view value);

// The whole process environment as NAME=VALUE entries, read under the same
// lock (what a started child inherits).
std::vector<std::string> environment_entries();

// The APPDATA variable as a Windows program sees it. Windows always sets it to
// the roaming folder; a POSIX environment normally lacks it, so where it is
// unset (or empty) this answers roaming_app_data_dir() as text, and none only
// when that cannot be determined either.
std::optional<std::string> appdata_env();
// Only the real APPDATA variable, exactly as set (none when unset). For code
// whose behaviour must follow the variable itself rather than the folder.
std::optional<std::string> appdata_env_raw();

// The running program's own file (from /proc/self/exe).
util::Result<std::filesystem::path> executable_path();
// The operating system's word for platform lines: "linux".
std::string os_word();
// The machine architecture as the kernel names it, e.g. "x86_64", "aarch64".
std::string arch_word();

}  // namespace platform
