// Steam and game discovery: where Steam is, its library folders, the active
// Steam account, the game folder (the one the player saved, else a search of
// the libraries) and the launcher status the page shows.
//
// Every call reads the registry stand-in, Steam's .vdf/.acf files and the
// folders again, and any unreadable part simply makes its candidate absent.
// Only the game-coordinator test remembers its answer for a file, and only
// while the file's identity (device, file number, size, modification and
// change times) stays as it was when it was read. Disk paths are POSIX paths; the rules Steam's files are
// written under on Windows (`\\` in .vdf values, `\` equal to `/` when paths
// are compared, `csgo.exe` in any letter case) are kept as rules.
//
// Threads: any. The locks are GAME_DIRECTORY (game_folder.cpp), held by
// find_game_folder for its whole search and by save/load only to store, and
// GC_SCAN_CACHE, held only to look up or store an answer (never while a file
// is read; it is taken under GAME_DIRECTORY).
// Callers that hold the font-store lock take it before GAME_DIRECTORY.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace framework {
class AppHandle;
}

namespace game {

using std::filesystem::path;

inline constexpr uint32_t APP_ID = 4465480;

// Steam's KeyValues files are small; a larger one is not Steam's and counts
// as absent, so a planted file cannot make the launcher read without bound.
inline constexpr uint64_t MAX_VDF_BYTES = 1 << 20;
// The largest file the game-coordinator test looks into.
inline constexpr uint64_t MAX_GC_BINARY_BYTES = 16 * 1024 * 1024;

// The path of steam.exe in the first candidate Steam folder that holds it.
std::optional<path> find_steam_folder();

// The quoted strings of one line of a .vdf/.acf file, in order.
std::vector<std::string> parse_vdf_line(std::string_view line);
// A KeyValues file as lines of quoted strings; none when it cannot be read, is
// over MAX_VDF_BYTES or is not UTF-8.
std::optional<std::vector<std::vector<std::string>>> read_vdf_file(const path& file);

// Two paths are the same when equal component by component, `\` and `/`
// alike (repeated and trailing separators and `.` components do not count).
bool same_path(std::string_view a, std::string_view b);

// The Steam folder first, then the libraries both libraryfolders.vdf name.
std::vector<path> steam_library_folders(const std::optional<path>& steam_exe);
std::optional<std::string> app_manifest_install_dir(const path& library);
std::vector<path> candidate_game_folders(const path& library);
std::optional<path> find_game_folder(const std::optional<path>& steam_exe);

bool gc_installed(const path& game_folder);
bool is_gc_binary(const path& file);

std::optional<std::string> active_steam_account(const path& steam_exe);

// The body of set_game_directory: null, or one of its sentences.
util::Result<void> save_game_directory(const framework::AppHandle& app, std::string_view directory);
// The same with the application data folder given (tests, benchmarks).
util::Result<void> save_game_directory_in(const std::optional<path>& app_data_dir,
                                          std::string_view directory);
// Reads game-directory.json into GAME_DIRECTORY when it names a usable folder.
void load_game_directory(const framework::AppHandle& app);
void load_game_directory_from(const std::optional<path>& app_data_dir);

// The LauncherStatus answer of launcher_status, its twelve keys in order.
util::Json build_launcher_status(const std::optional<std::string>& expected_steam_id);

}  // namespace game
