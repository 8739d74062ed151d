// The game files the service keeps current in the game folder: its list (the
// manifest), the plan of what differs on disk, and the install: each file is
// downloaded while it is hashed into `<name>.mavrennew` beside its target,
// checked against its digest and swapped in, while the window "updating"
// shows the progress through "gc-update://progress" and "gc-update://failed".
//
// Threads: the list request and the install run on the launch task's worker
// and block it (downloads, the swap's 500 ms pauses on framework::clock());
// the plan, with its hashing, belongs on the runtime's blocking pool. The
// window closer of a failed update is a detached thread of its own. No state
// is kept and no lock is taken; every call works on its own copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace update {

inline constexpr size_t GAME_FILE_PATH_MAX = 256;
inline constexpr size_t HASH_CHUNK = 1024 * 1024;    // the most one hashing step reads
inline constexpr size_t HASH_READ_STEP = 64 * 1024;  // what sha256_file reads per step
inline constexpr int SWAP_RETRIES = 10;
inline constexpr std::chrono::milliseconds SWAP_RETRY_PAUSE{500};
inline constexpr std::chrono::milliseconds UPDATE_WINDOW_CLOSE_DELAY{6000};
// The largest list body read; a longer one is a list that cannot be read.
inline constexpr uint64_t MANIFEST_MAX_BYTES = 4 * 1024 * 1024;
// The largest game file downloaded, whatever the list says of its size.
inline constexpr uint64_t GAME_FILE_MAX_BYTES = 4ull * 1024 * 1024 * 1024;

inline constexpr const char* UPDATE_WINDOW_LABEL = "updating";
inline constexpr const char* PROGRESS_EVENT = "gc-update://progress";
inline constexpr const char* FAILED_EVENT = "gc-update://failed";

struct FileEntry {
  std::string path;    // as the service writes it; the name in every message
  std::string sha256;  // compared byte for byte
  uint64_t size = 0;   // the progress figures only; never checked against the download
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string version;
  std::vector<FileEntry> files;
};

struct GameFileUpdatePlan {
  std::string version;
  std::vector<FileEntry> files;  // never empty
  uint64_t total_bytes = 0;      // saturates
};

// The service answered 404: it publishes no list.
struct NoGameFileList {};
using GameFileList = std::variant<Manifest, NoGameFileList>;

// Lower-case hex SHA-256 of the file read in HASH_READ_STEP pieces; none when it
// cannot be opened or read (anything but a regular file counts as unreadable).
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// The list's JSON text read leniently (unknown keys ignored, absent ones
// defaulted); an error for anything else.
util::Result<Manifest> parse_manifest(std::string_view text);

// Whether `path` is a relative game-file path of ordinary names ("/" and "\"
// both separators; no drive, UNC or leading separator, no "..", no leading ".").
bool acceptable_game_file_path(std::string_view path);
// The destination on disk of an acceptable path: the game folder joined with
// its ordinary names (empty and "." parts dropped).
std::filesystem::path game_file_destination(const std::filesystem::path& game_folder, std::string_view path);
// An acceptable path as the folders below the game folder (its ordinary
// names but the last) and the file's own name.
struct GameFilePlace {
  std::vector<std::string> folders;
  std::string name;
};
GameFilePlace game_file_place(std::string_view path);
// The target's path with its last extension replaced by `extension` (added
// when it has none).
std::filesystem::path swap_path(const std::filesystem::path& target, std::string_view extension);

util::Result<GameFileList> fetch_game_file_list(const mavren::ServiceConfig& config,
                                                const std::string& token);
// The same on the caller's service client (its time-out, CA and connect-to
// entries); the list's own size limit is added to a copy of its options.
util::Result<GameFileList> fetch_game_file_list(const net::Client& service_client, const std::string& api_url,
                                                const std::string& token);

bool needs_update(const std::filesystem::path& game_folder, const FileEntry& entry);
// The entries that need an update, in list order (hashed on one thread per usable core at
// once); none when nothing does.
std::optional<GameFileUpdatePlan> plan_game_file_update(const std::filesystem::path& game_folder,
                                                        const Manifest& manifest);

// Downloads, checks and swaps in every file of the plan with the window
// "updating" open; the first failure ends it with its sentence.
util::Result<void> install_game_files(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                                      const std::filesystem::path& game_folder, const std::string& token,
                                      const GameFileUpdatePlan& plan);

// Moves the verified `new_file` onto `target`, keeping the old content under
// `old_file` until the new one is in place. Errors carry the sentence for the
// entry named `name`.
util::Result<void> swap_in_game_file(const std::filesystem::path& target,
                                     const std::filesystem::path& new_file,
                                     const std::filesystem::path& old_file, std::string_view name);

// The body of the closer thread of a failed update.
void close_update_window_later(framework::Window window);

// The window's configuration (label, page, title, size and looks).
framework::WindowConfig update_window_config();

}  // namespace update
