// The game's font packs: the built-in catalog, the font store (downloaded
// packs, imported fonts, the selection, the game-font backups), the status
// the page shows, selection and removal, and applying the selected font to
// the game folder before each start.
//
// The store lives in <local app data>/com.mavrencsgo.launcher/fonts and holds
// no state in memory: every operation reads its files again. Its JSON files,
// the game-font journal and the game's font files are each replaced whole
// (written beside the target, flushed, renamed), so a crash never leaves one
// torn. FONT_STORE_LOCK is held through every whole store operation: on the
// main thread by the synchronous commands, on the launch task's worker by
// apply_selected_font. Lock order: FONT_STORE_LOCK before GAME_DIRECTORY
// (taken inside the game folder search). C++ mutexes do not poison, so the
// "poisoned lock" cases cannot arise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/runtime.h"
#include "util/error.h"
#include "util/json.h"
#include "util/url.h"

namespace mavren {
class CommandRegistry;
struct ServiceConfig;
}  // namespace mavren
namespace framework {
class AppHandle;
}

namespace fonts {

using std::filesystem::path;

// ---- catalog --------------------------------------------------------------

struct Pack {
  std::string id, family, format, url, sha256, licenseUrl;
  bool operator==(const Pack&) const = default;
};

// FONT_CATALOG: the catalog compiled into the program (data/fonts/catalog.json).
std::string_view embedded_font_catalog();

// The catalog a launcher uses, managed by the application: the embedded one,
// or the text the build options gave (tests use loopback hosts and digests of
// fonts they generate).
struct FontCatalog {
  std::string text;
};
// The application's catalog text (build_app manages it; an empty text means the embedded one).
std::string_view font_catalog(const framework::AppHandle& app);

// The "invariant failure" of a catalog that does not read: a defect of the build.
inline constexpr std::string_view kBrokenCatalog = "valid embedded font catalog";

// The catalog's entries in order; kBrokenCatalog when the text does not read.
util::Result<std::vector<Pack>> parse_font_catalog(std::string_view catalog);
util::Result<Pack> find_catalog_pack(std::string_view catalog, std::string_view id);
util::Result<Pack> resolve_font_pack(std::string_view catalog, const path& store_root, std::string_view id);

// ---- store ----------------------------------------------------------------

extern std::mutex FONT_STORE_LOCK;

// "custom-" followed by exactly 64 ASCII hexadecimal digits of either case.
bool is_custom_font_id(std::string_view id);

struct CustomFont {
  std::string id, name, family;
  bool operator==(const CustomFont&) const = default;
};

// A file name and the lower-case hex SHA-256 of its content.
using CachedFile = std::pair<std::string, std::string>;

struct FontStatus {
  std::optional<std::string> selectedId;
  std::vector<std::string> downloadedIds;
  bool gameInstalled = false;
  bool gameRunning = false;
  std::string gameUi;
  std::vector<CustomFont> customFonts;
};
util::Json to_json(const FontStatus& status);

// The records of the store's files, keys in order.
util::Json selection_record(const std::optional<std::string>& selected);
util::Json cached_record(const std::vector<CachedFile>& files);
util::Json custom_font_record(const CustomFont& font);

// Store files are small; anything larger is not one of ours.
inline constexpr uint64_t kMaxStoreFileBytes = 1 << 20;

// <local app data>/<identifier>/fonts, or "Font storage is unavailable.".
util::Result<path> font_store_root(const framework::AppHandle& app);
util::Result<path> font_store_root_in(const std::optional<std::string>& app_local_data_dir);

// The store's only JSON writer: pretty-printed (two spaces, LF, no final line
// feed), creating the parent folders, replacing the file whole.
util::Result<void> write_json_file(const path& file, const util::Json& record);

// Reads a store record's text: the record's own keys (a key given twice is
// invalid), everything else skipped even when repeated.
util::Result<std::optional<std::string>> parse_selection(std::string_view text);
util::Result<std::vector<CachedFile>> parse_cached(std::string_view text);
util::Result<CustomFont> parse_custom_font(std::string_view text);

// The stored selection: an id, none, or one of the preferences sentences.
util::Result<std::optional<std::string>> read_selection(const path& store_root);
std::vector<std::string> downloaded_pack_ids(const path& store_root, const std::vector<Pack>& catalog);
// At most 32 imported fonts, sorted by name after full Unicode lower-casing.
inline constexpr size_t kMaxCustomFonts = 32;
std::vector<CustomFont> list_custom_fonts(const path& store_root);
// Sorts by the lower-cased name's bytes alone; fonts whose lower-cased names
// are equal keep their order (the folder listing's).
void sort_custom_fonts(std::vector<CustomFont>& fonts);
// The byte text of `text` lower-cased by Unicode's full case mapping.
std::string unicode_lower(std::string_view text);

// The caller holds FONT_STORE_LOCK.
util::Result<FontStatus> build_font_status(const framework::AppHandle& app);
util::Result<FontStatus> build_font_status_at(std::string_view catalog, const path& store_root);

// ---- downloading catalog packs ----------------------------------------------

// Held through a whole download: one runs at a time, the others wait in
// order. Taken before FONT_STORE_LOCK, released after it.
extern framework::TicketMutex FONT_DOWNLOAD_LOCK;

inline constexpr uint64_t kMaxPublisherBody = 33554432;  // per response, and kept from one archive
inline constexpr uint64_t kMaxArchiveEntries = 100;
inline constexpr size_t kMaxFontLibraryName = 100;
inline constexpr std::chrono::milliseconds kPublisherTimeout{90000};
inline constexpr size_t kMaxPublisherRedirects = 2;

// How the publishers are reached: FONT_PUBLISHER_HOSTS (the only hosts a
// redirect may lead to) and, in tests, a CA file and curl connect-to entries.
struct Publishers {
  std::vector<std::string> hosts;
  std::string ca_file;
  std::vector<std::string> connect_to;
};
Publishers publishers_of(const mavren::ServiceConfig& config);

// At least 4 bytes starting with 00 01 00 00 or "OTTO".
bool is_sfnt_font(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Follows a redirect only as the first or second of a request, to https on one of `hosts`.
bool publisher_redirect_policy(const std::vector<std::string>& so_far, const util::Url& target,
                               const std::vector<std::string>& hosts);
// One GET of a publisher file, its whole body held in memory.
util::Result<std::string> download_publisher_file(const Publishers& publishers, const std::string& url);

using PackFile = std::pair<std::string, std::string>;  // file name, bytes
// The mapping file and the Scaleform font libraries of a classic pack's archive.
util::Result<std::vector<PackFile>> extract_classic_font_archive(std::string_view bytes);

// The body of download_font_pack: waits for FONT_DOWNLOAD_LOCK, fetches,
// checks and stores the catalog pack; never selects it.
util::Result<FontStatus> download_font_pack(const framework::AppHandle& app, const Publishers& publishers,
                                            std::string_view id);

// ---- importing the player's fonts ---------------------------------------------

inline constexpr size_t kMaxImportText = 11184812;  // base64 characters
inline constexpr size_t kMaxImportBytes = 8388608;  // decoded
inline constexpr size_t kMaxFamilyNameBytes = 128;  // UTF-8, before trimming

// Face 0 of the font read with FreeType: the character-map test ("Aa09$")
// and the family name (name id 16, else 1). Answers the family name, or the
// sentence of the first test that fails.
util::Result<std::string> imported_font_family(std::string_view bytes);

// The body of import_font_pack: checks, stores and selects the font.
util::Result<FontStatus> import_font_pack(const framework::AppHandle& app, std::string data);

// ---- selection and removal --------------------------------------------------

// The bodies of select_font_pack and remove_custom_font (they take the lock).
util::Result<FontStatus> select_font_pack(const framework::AppHandle& app,
                                          const std::optional<std::string>& id);
util::Result<FontStatus> remove_custom_font(const framework::AppHandle& app, std::string_view id);

// ---- applying the font to the game -------------------------------------------

struct Backup {
  std::string relative;
  std::optional<std::string> original;
  std::string applied;
  bool operator==(const Backup&) const = default;
};
struct Journal {
  std::string selected;
  std::vector<Backup> files;
};
util::Json journal_record(const Journal& journal);
util::Result<Journal> parse_journal(std::string_view text);

bool is_managed_game_path(std::string_view relative);
bool is_scaleform_font_library(std::string_view name);
// The first 24 hex digits of the SHA-256 of the canonical game folder's text.
std::string install_key(const path& canonical_game_folder);
// The block inserted before the game's last "</fontconfig>".
std::string font_block(std::string_view family);

// Refuses while the game runs, then holds FONT_STORE_LOCK for the whole work.
// The launch preparation's last step before the game starts.
util::Result<void> apply_selected_font(const framework::AppHandle& app, const path& game_folder);
// The caller holds FONT_STORE_LOCK.
util::Result<void> apply_font_to_game(std::string_view catalog, const path& store_root,
                                      const path& game_folder, const std::optional<std::string>& selection);
util::Result<void> restore_game_font_backup(const path& canonical_game_folder, const path& backup_folder,
                                            const std::vector<Backup>& files);

// Registers this module's commands (called once by start-up).
void register_commands(mavren::CommandRegistry& registry);

}  // namespace fonts
