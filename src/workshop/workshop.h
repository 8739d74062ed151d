// The workshop maps the player selected on the service's site, kept installed
// in the game's workshop folder: the map list from the service, the Steam
// details of each map, the download, the unpacking and checks, the install
// with a backup, the per-map record, the preview, the pruning of maps no
// longer listed, and the progress of every step (workshop/progress.h).
//
// Threads: sync_maps and everything it calls run on runtime workers; the
// extraction, hashing and the current test go to the runtime's blocking pool
// while the sync waits. Locks: WORKSHOP_SYNC_LOCK (a FIFO ticket mutex) for a
// whole sync, taken before WORKSHOP_PROGRESS (progress.h) and never after it.
// WORKSHOP_SELECTION_GENERATION is a lock-free counter that only sync_workshop
// increments; a running sync stops when it changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "framework/runtime.h"
#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/url.h"
#include "workshop/progress.h"

namespace mavren {
class CommandRegistry;
}

namespace framework {
class AppHandle;
class Window;
}  // namespace framework

namespace workshop {

using std::filesystem::path;

inline constexpr uint64_t MAX_MAP_BYTES = 1'073'741'824;  // decoded, copied or hashed
inline constexpr uint64_t MAX_ZIP_EXPANSION = 200;
inline constexpr size_t MAP_BLOCK = 1'048'576;
inline constexpr size_t BZIP2_READ_BUFFER = 8'192;
inline constexpr uint64_t MIN_PREVIEW_BYTES = 3;
inline constexpr uint64_t MAX_PREVIEW_BYTES = 4'194'304;
inline constexpr uint64_t MAX_STEAM_DETAILS_BYTES = 65'536;
// A map record as the launcher writes it: the download address, no longer
// than the Steam answer it came in, and at most a few hundred bytes more.
inline constexpr uint64_t MAX_METADATA_BYTES = MAX_STEAM_DETAILS_BYTES + 1'024;
inline constexpr uint64_t MAX_MAP_DOWNLOAD_BYTES = 314'572'800;
inline constexpr std::chrono::milliseconds DOWNLOAD_PROGRESS_INTERVAL{200};
inline constexpr uint32_t CSGO_WORKSHOP_APP_ID = 730;
inline constexpr uint64_t MAX_MAP_LIST_BYTES = 131'072;
inline constexpr size_t MAX_MAP_LIST_ITEMS = 100;
inline constexpr const char* STEAM_DETAILS_PATH = "/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
inline constexpr const char* MAP_LIST_PATH = "/v2/workshop/mine";

// The work files of a map folder.
inline constexpr const char* METADATA_FILE = ".mavren-map.json";
inline constexpr const char* METADATA_TEMP = ".mavren-map.tmp";
inline constexpr const char* PREVIEW_FILE = ".mavren-preview.jpg";
inline constexpr const char* PREVIEW_TEMP = ".mavren-preview.tmp";
inline constexpr const char* DOWNLOAD_FILE = ".mavren-download";
inline constexpr const char* EXTRACTED_FILE = ".mavren-extracted";

// ---- shared state -------------------------------------------------------

extern framework::TicketMutex WORKSHOP_SYNC_LOCK;
extern std::atomic<uint64_t> WORKSHOP_SELECTION_GENERATION;

// ---- records --------------------------------------------------------------

// One workshop item as the Steam Web API describes it.
struct SteamItem {
  uint32_t result = 0;
  uint32_t consumer_app_id = 0;
  uint32_t banned = 0;
  std::string file_size;
  std::string filename;
  std::string file_url;
  uint64_t time_updated = 0;
  std::string preview_url;  // empty when Steam sent none
};

// The record in .mavren-map.json.
struct InstalledMap {
  uint64_t updated = 0;
  std::string source;
  std::string map;
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const InstalledMap&) const = default;
};

std::string metadata_json(const InstalledMap& record);
// All five members with their types, each once, other members ignored.
util::Result<InstalledMap> read_metadata(std::string_view text);

// ---- names and folders ----------------------------------------------------

// 1 to 11 ASCII digits, the first not 0.
bool is_workshop_id(std::string_view id);
// 1 to 64 of [0-9a-z_].
bool is_map_name(std::string_view name);
std::optional<std::string> map_name_from_path(std::string_view text);

bool is_link(const path& p);
util::Result<path> workshop_root(const path& game_folder);
util::Result<path> map_folder(const path& game_folder, std::string_view id);
util::Result<void> check_work_files(const path& folder);

// ---- map files ------------------------------------------------------------

struct MapHash {
  std::string sha256;
  uint64_t size = 0;
};

// Something that yields decoded bytes: up to n bytes into out, 0 at the end.
using DecodedReader = std::function<util::Result<size_t>(char* out, size_t n)>;
// Fails once more than `max_bytes` come out (MAX_MAP_BYTES but in the fuzz target).
util::Result<uint64_t> copy_decoded_map(const DecodedReader& read, const path& target,
                                        uint64_t max_bytes = MAX_MAP_BYTES);
// The same, answering the SHA-256 of what was written, taken as it was written.
util::Result<MapHash> copy_decoded_map_hashed(const DecodedReader& read, const path& target,
                                              uint64_t max_bytes = MAX_MAP_BYTES);
// The map name of a zip entry, or none; the extracted map is at `extracted`.
util::Result<std::optional<std::string>> extract_map_download(const path& download, const path& extracted,
                                                              uint64_t max_bytes = MAX_MAP_BYTES);
// The same with the extracted map's hash where it was taken while the map was
// written (decoded zip and bzip2 data; not a bare map, which is copied whole).
struct ExtractedMap {
  std::optional<std::string> name;
  std::optional<MapHash> hash;
};
util::Result<ExtractedMap> extract_map(const path& download, const path& extracted,
                                       uint64_t max_bytes = MAX_MAP_BYTES);

util::Result<MapHash> hash_map_file(const path& file);
util::Result<void> install_map_file(const path& source, const path& target);
path backup_path(const path& target);
util::Result<void> write_map_metadata(const path& folder, const InstalledMap& record);
bool is_installed_current(const path& folder, const SteamItem& item, const std::string& address);

std::optional<util::Url> validate_preview_url(std::string_view text, const mavren::ServiceConfig& config);
util::Result<void> download_map_preview(const path& folder, const SteamItem& item, const net::Client& client,
                                        const mavren::ServiceConfig& config);

util::Result<void> prune_unlisted_maps(const path& game_folder, const std::set<std::string>& listed,
                                       const framework::AppHandle* app);

// ---- Steam ----------------------------------------------------------------

// The details answer read strictly; the last item, or a sentence.
util::Result<SteamItem> read_steam_details(std::string_view body);
util::Result<SteamItem> fetch_steam_item(const net::Client& client, const std::string& id,
                                         const mavren::ServiceConfig& config);
struct ValidItem {
  std::string address;  // file_url exactly as Steam sent it
  uint64_t size = 0;
};
util::Result<ValidItem> validate_steam_item(const SteamItem& item, const mavren::ServiceConfig& config);
util::Result<uint64_t> download_map_file(const net::Client& client, const std::string& address, uint64_t size,
                                         const path& target, const std::string& id,
                                         const framework::AppHandle* app, uint64_t generation);

// Everything a sync hands the per-map pipeline.
struct SyncContext {
  const framework::AppHandle* app = nullptr;
  framework::Runtime* runtime = nullptr;  // the blocking pool's owner
  const net::Client* client = nullptr;
  const mavren::ServiceConfig* config = nullptr;
  uint64_t generation = 0;
};
util::Result<void> sync_one_map(const path& game_folder, const std::string& id, const SyncContext& context);

// ---- the sync -------------------------------------------------------------

// The client of one sync run: 300 s per request, 20 s without data, no redirects.
util::Result<net::Client> build_sync_client(const mavren::ServiceConfig& config);
struct MapEntry {
  std::string id;
  std::string status;
};
util::Result<std::vector<MapEntry>> read_map_list(std::string_view body);

util::Result<void> sync_maps(const path& game_folder, const std::string& token,
                             const framework::AppHandle& app, const mavren::ServiceConfig& config);
// The body of the command sync_workshop.
util::Result<void> sync_workshop(const framework::AppHandle& app, const framework::Window& window,
                                 const mavren::ServiceConfig& config);
// The sync the game monitor starts every 120 s while the game runs: detached,
// logs its failure only.
void sync_workshop_while_playing(framework::AppHandle app, path game_folder, std::string token,
                                 mavren::ServiceConfig config);

void register_commands(mavren::CommandRegistry& registry);

}  // namespace workshop
