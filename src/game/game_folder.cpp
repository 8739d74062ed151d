// The game folder: the one the player saved (GAME_DIRECTORY and
// game-directory.json), else a search of the Steam libraries, and the
// game-coordinator test that the second pass of that search relies on.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "framework/app.h"
#include "game/discovery.h"
#include "game/game.h"
#include "platform/atomic_file.h"
#include "platform/folder_trust.h"
#include "platform/plain_file.h"
#include "util/utf8.h"

namespace game {
namespace {

struct GameDirectory {
  std::mutex mutex;
  std::optional<path> saved;
};
GameDirectory GAME_DIRECTORY;

// The game-coordinator test's answer for each file it read, with the identity
// the file had when it was opened: a file whose identity is unchanged is not
// read again, so a repeated status over a large library only looks at the
// files' metadata. A file changed within kRacyWindow of its scan might change
// again without a visible change of its times (they are as coarse as the
// clock's tick, or 2 s on FAT), so its answer is not kept. The table is
// emptied when it is full.
struct GcScanCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<platform::FileIdentity, bool>> answers;
};
GcScanCache GC_SCAN_CACHE;
constexpr size_t kMaxGcScans = 4096;
constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::seconds(2);

constexpr std::string_view kRunning = "Close CS:GO before changing its folder.";
constexpr std::string_view kNotAbsolute = "Enter the full path to your CS:GO folder.";
constexpr std::string_view kNoParent = "Select the folder containing csgo.exe.";
constexpr std::string_view kCannotOpen = "That folder could not be opened. Check the path and drive.";
constexpr std::string_view kNoExe =
    "csgo.exe was not found in that folder. Select the main CS:GO folder, not its csgo subfolder or the CS2 "
    "folder.";
constexpr std::string_view kNoData =
    "csgo.exe is present, but the csgo game-data folder is missing. Finish or repair the installation in "
    "Steam.";
constexpr std::string_view kCannotSave = "The game folder could not be saved.";
constexpr std::string_view kNotPrivate =
    "Another user of this PC can change that folder, so MAVREN will not start the game from it. Make the "
    "folder and the folders above it writable by you alone.";

constexpr std::string_view kFileName = "game-directory.json";
// Ours holds one JSON string; anything far larger is not.
constexpr uint64_t kMaxSavedFileBytes = 64 * 1024;

bool is_file(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}
bool is_folder(const path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

path common_of(const path& library) {
  return library / "steamapps" / "common";
}

bool is_one_plain_component(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // A NUL would cut the name short in every system call.
  if (s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // A drive ("C:") is a Windows path prefix, never a folder name.
  const bool drive =
      s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  return !drive;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The game runs as the player and is handed the player's session: a folder
// that another user could change (or plant) is never used.
std::optional<std::string> others_can_change_game(const path& folder) {
  for (const path& item : {folder, folder / "csgo.exe", folder / "csgo_gc"})
    if (auto why = platform::others_can_change(item)) return why;
  return std::nullopt;
}

bool holds_game(const path& folder) {
  return is_file(folder / "csgo.exe") && !others_can_change_game(folder);
}

// The search's second pass over one library: the manifest's folder, `csgo
// legacy`, then every folder entry of `common` as the listing returns it.
// Folders are tested one by one as they are listed, so a large `common` is
// never held in memory.
std::optional<path> second_pass(const path& library) {
  const path common = common_of(library);
  auto passes = [](const path& folder) { return holds_game(folder) && gc_installed(folder); };
  if (auto dir = app_manifest_install_dir(library); dir && passes(common / *dir)) return common / *dir;
  if (passes(common / "csgo legacy")) return common / "csgo legacy";
  std::error_code ec;
  std::filesystem::directory_iterator it(common, std::filesystem::directory_options::skip_permission_denied,
                                         ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const path folder = it->path();
    if (is_folder(folder) && passes(folder)) return folder;
  }
  return std::nullopt;
}

bool contains_marker(std::string_view bytes) {
  return bytes.find("csgo_gc/config.txt") != std::string_view::npos ||
         bytes.find("InstallGC") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> app_manifest_install_dir(const path& library) {
  auto lines = read_vdf_file(library / "steamapps" / ("appmanifest_" + std::to_string(APP_ID) + ".acf"));
  if (!lines) return std::nullopt;
  for (const auto& s : *lines) {
    if (s.size() >= 2 && s[0] == "installdir" && is_one_plain_component(s[1])) return s[1];
  }
  return std::nullopt;
}

std::vector<path> candidate_game_folders(const path& library) {
  const path common = common_of(library);
  std::vector<path> out;
  auto add = [&](const std::string& name) {
    path p = common / name;
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (auto dir = app_manifest_install_dir(library)) add(*dir);
  add("csgo legacy");
  add("Counter-Strike Global Offensive");
  return out;
}

std::optional<path> find_game_folder(const std::optional<path>& steam_exe) {
  std::lock_guard lock(GAME_DIRECTORY.mutex);
  if (GAME_DIRECTORY.saved && holds_game(*GAME_DIRECTORY.saved)) return GAME_DIRECTORY.saved;
  for (const auto& library : steam_library_folders(steam_exe)) {
    for (const auto& folder : candidate_game_folders(library))
      if (holds_game(folder)) return folder;
  }
  for (const auto& library : steam_library_folders(steam_exe)) {
    if (auto found = second_pass(library)) return found;
  }
  return std::nullopt;
}

bool is_gc_binary(const path& file) {
  if (const auto now = platform::regular_file_identity(file, false)) {
    std::lock_guard lock(GC_SCAN_CACHE.mutex);
    const auto it = GC_SCAN_CACHE.answers.find(file.native());
    if (it != GC_SCAN_CACHE.answers.end() && it->second.first == *now) return it->second.second;
  }
  // A link or junction, a folder, a FIFO and anything over the limit are
  // refused before a byte is read. The file is scanned piece by piece, the
  // last bytes of each piece kept so a marker across two pieces still counts.
  constexpr size_t kOverlap = std::string_view("csgo_gc/config.txt").size() - 1;
  std::string window;
  bool found = false;
  platform::FileIdentity opened;
  const auto scanned = std::chrono::system_clock::now();
  auto read = platform::read_regular_file_pieces(
      file,
      {.max_size = MAX_GC_BINARY_BYTES, .piece_size = 64 * 1024, .follow_link = false, .identity = &opened},
      [&](std::string_view piece) {
        if (window.size() > kOverlap) window.erase(0, window.size() - kOverlap);
        window.append(piece);
        found = contains_marker(window);
        return !found;
      });
  if (!read) return false;
  const int64_t settled =
      std::chrono::duration_cast<std::chrono::nanoseconds>((scanned - kRacyWindow).time_since_epoch())
          .count();
  if (opened.modified_ns < settled && opened.changed_ns < settled) {
    try {
      std::lock_guard lock(GC_SCAN_CACHE.mutex);
      if (GC_SCAN_CACHE.answers.size() >= kMaxGcScans) GC_SCAN_CACHE.answers.clear();
      GC_SCAN_CACHE.answers.insert_or_assign(file.native(), std::pair{opened, found});
    } catch (...) {
      // No memory for the entry: the file is read again next time.
    }
  }
  return found;
}

bool gc_installed(const path& game_folder) {
  return is_gc_binary(game_folder / "csgo.exe") || is_gc_binary(game_folder / "csgo_gc" / "csgo_gc.dll") ||
         is_gc_binary(game_folder / "csgo_gc" / "x64" / "csgo_gc.dll");
}

util::Result<void> save_game_directory_in(const std::optional<path>& app_data_dir,
                                          std::string_view directory) {
  using util::ErrorCode;
  if (GAME_RUNNING.load()) return util::fail(ErrorCode::in_use, std::string(kRunning));
  const std::string trimmed = util::trim_unicode_white_space(directory);
  path folder(std::string(trim_quotes(trimmed)));
  if (!folder.is_absolute()) return util::fail(ErrorCode::invalid, std::string(kNotAbsolute));
  // "…/csgo.exe/" names the executable too.
  while (folder.native().size() > 1 && folder.native().back() == '/')
    folder = folder.native().substr(0, folder.native().size() - 1);
  if (ascii_iequal(folder.filename().native(), "csgo.exe")) {
    if (!folder.has_parent_path() || folder.parent_path() == folder)
      return util::fail(ErrorCode::invalid, std::string(kNoParent));
    folder = folder.parent_path();
  }
  // A NUL would cut the path at the system call, which would then open
  // another folder than the one named.
  if (folder.native().find('\0') != std::string::npos)
    return util::fail(ErrorCode::invalid, std::string(kCannotOpen), "the path holds a NUL");
  std::error_code ec;
  path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return util::fail(ErrorCode::not_found, std::string(kCannotOpen), ec.message());
  if (!is_file(canonical / "csgo.exe")) return util::fail(ErrorCode::not_found, std::string(kNoExe));
  if (!is_folder(canonical / "csgo")) return util::fail(ErrorCode::not_found, std::string(kNoData));
  if (auto why = others_can_change_game(canonical))
    return util::fail(ErrorCode::refused, std::string(kNotPrivate), *why);

  if (!app_data_dir || !util::is_valid_utf8(canonical.native()))
    return util::fail(ErrorCode::io, std::string(kCannotSave));
  std::filesystem::create_directories(*app_data_dir, ec);
  if (ec) return util::fail(ErrorCode::io, std::string(kCannotSave), ec.message());
  auto written =
      platform::write_file_atomic(*app_data_dir / kFileName, util::Json(canonical.native()).dump());
  if (!written) return util::fail(written.error().with_message(std::string(kCannotSave)));

  std::lock_guard lock(GAME_DIRECTORY.mutex);
  GAME_DIRECTORY.saved = std::move(canonical);
  return {};
}

util::Result<void> save_game_directory(const framework::AppHandle& app, std::string_view directory) {
  auto dir = app.app_data_dir();
  return save_game_directory_in(dir ? std::optional<path>(*dir) : std::nullopt, directory);
}

void load_game_directory_from(const std::optional<path>& app_data_dir) {
  if (!app_data_dir) return;
  std::string text;
  auto read = platform::read_regular_file_pieces(*app_data_dir / kFileName, {.max_size = kMaxSavedFileBytes},
                                                 [&](std::string_view piece) {
                                                   text.append(piece);
                                                   return true;
                                                 });
  if (!read) return;
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_string()) return;
  path folder(json->get<std::string>());
  if (!folder.is_absolute() || !is_file(folder / "csgo.exe")) return;
  std::lock_guard lock(GAME_DIRECTORY.mutex);
  GAME_DIRECTORY.saved = std::move(folder);
}

void load_game_directory(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  load_game_directory_from(dir ? std::optional<path>(*dir) : std::nullopt);
}

}  // namespace game
