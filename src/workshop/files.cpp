// The map folder rules, map names, hashing, the install with its backup, the
// per-map record and the pruning of maps the player no longer lists.
#include <system_error>
#include <vector>

#include "framework/app.h"
#include "platform/os_file.h"
#include "platform/stream_file.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "util/utf8_lossy.h"
#include "workshop/file_ops.h"
#include "workshop/workshop.h"

namespace workshop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGameFolderMissing = "The game folder could not be found";
constexpr const char* kLinkedWorkshop = "The workshop folder cannot be a linked folder";
constexpr const char* kLinkedMapFolder = "The map folder cannot be a linked folder";
constexpr const char* kInvalidId = "The workshop ID is invalid";
constexpr const char* kWorkFileLink = "Workshop files cannot be links";
constexpr const char* kMetadataUnsaved = "The map metadata could not be saved";
constexpr const char* kCloseGame = "Close CS:GO and retry to remove the map files";
constexpr const char* kUnreadableWorkshop = "The workshop folder could not be read";

// Follows links, so a link whose target is gone counts as absent; an error also answers false.
bool exists_following(const path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Looks at the entry itself, so a dangling link still counts as present and pruning deletes it.
bool entry_exists(const path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// ---- names and folders ----------------------------------------------------

bool is_workshop_id(std::string_view id) {
  // A leading zero is refused so that each ID has one spelling and therefore one folder; "0"
  // itself fails too. Digits alone also keep separators and dots out of the path built from it.
  if (id.empty() || id.size() > 11 || id.front() == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Neither dots nor slashes can pass, so a name taken from a record stays inside its folder once
// ".bsp" is added. Uppercase is refused; map_name_from_path lowers its text first.
bool is_map_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Takes either kind of slash: "maps\De_Dust2.BSP" becomes "De_Dust2.BSP", then "de_dust2.bsp",
// then "de_dust2". Lowering has to come before the suffix test, or ".BSP" would stay and its dot
// would fail is_map_name. Text ending in a slash leaves an empty name and gives nullopt.
std::optional<std::string> map_name_from_path(std::string_view text) {
  std::string name(text);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) c = lower(c);
  if (name.ends_with(".bsp")) name.resize(name.size() - 4);
  if (!is_map_name(name)) return std::nullopt;
  return name;
}

// A missing entry or a failed status answers false, so callers can check paths that do not exist
// yet.
bool is_link(const path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::symlink;
}

util::Result<path> workshop_root(const path& game_folder) {
  std::error_code ec;
  // Links in the game folder's own path are resolved and accepted, and the folder must exist. Only
  // the three parts below it are refused as links; they may be missing.
  path root = fs::canonical(game_folder, ec);
  if (ec) return util::fail(util::ErrorCode::not_found, kGameFolderMissing, ec.message());
  for (const char* part : {"csgo", "maps", "workshop"}) {
    // Each level is checked as it is added, since a status taken only on the full path would
    // follow a link at "csgo" or "maps" unnoticed.
    root /= part;
    if (is_link(root)) return util::fail(util::ErrorCode::refused, kLinkedWorkshop, root.string());
  }
  return root;
}

util::Result<path> map_folder(const path& game_folder, std::string_view id) {
  // The ID is checked before it joins the path; the folder itself need not exist.
  if (!is_workshop_id(id)) return util::fail(util::ErrorCode::invalid, kInvalidId);
  path folder = MAVREN_TRY(workshop_root(game_folder)) / std::string(id);
  if (is_link(folder)) return util::fail(util::ErrorCode::refused, kLinkedMapFolder, folder.string());
  return folder;
}

// Stops at the first link found; missing files pass. The map file and its backup are not among the
// names checked.
util::Result<void> check_work_files(const path& folder) {
  for (const char* name :
       {METADATA_FILE, METADATA_TEMP, PREVIEW_FILE, PREVIEW_TEMP, DOWNLOAD_FILE, EXTRACTED_FILE})
    if (is_link(folder / name)) return util::fail(util::ErrorCode::refused, kWorkFileLink, name);
  return {};
}

// ---- the record -------------------------------------------------------------

std::string metadata_json(const InstalledMap& record) {
  // The keys must match those read_metadata asks for: it refuses a record that lacks any of the
  // five.
  util::Json j = util::Json::object();
  j["updated"] = record.updated;
  j["source"] = record.source;
  j["map"] = record.map;
  j["size"] = record.size;
  j["sha256"] = record.sha256;
  return util::to_compact_json(j);
}

util::Result<InstalledMap> read_metadata(std::string_view text) {
  util::Json j = MAVREN_TRY(util::parse_json_strict(text));
  if (!j.is_object()) return util::fail(util::ErrorCode::invalid, "the map record is no object");
  // Both helpers fail on a missing key instead of supplying a default, so a partly filled record
  // is never returned. Keys not asked for are ignored.
  auto u64 = [&](const char* key) -> util::Result<uint64_t> {
    auto it = j.find(key);
    if (it == j.end()) return util::fail(util::ErrorCode::invalid, std::string("missing ") + key);
    return util::jsonread::read_unsigned(*it, UINT64_MAX, "u64");
  };
  auto str = [&](const char* key) -> util::Result<std::string> {
    auto it = j.find(key);
    if (it == j.end()) return util::fail(util::ErrorCode::invalid, std::string("missing ") + key);
    return util::jsonread::read_string(*it);
  };
  InstalledMap r;
  r.updated = MAVREN_TRY(u64("updated"));
  r.source = MAVREN_TRY(str("source"));
  r.map = MAVREN_TRY(str("map"));
  r.size = MAVREN_TRY(u64("size"));
  r.sha256 = MAVREN_TRY(str("sha256"));
  return r;
}

util::Result<void> write_map_metadata(const path& folder, const InstalledMap& record) {
  const std::string bytes = metadata_json(record);
  // The temporary file lies in the same folder as the record, so the rename stays within one file
  // system.
  const path temp = folder / METADATA_TEMP;
  const path target = folder / METADATA_FILE;
  auto fail = [](const util::Error& e) {
    return util::fail(util::ErrorCode::io, kMetadataUnsaved, e.log_text());
  };
  auto file = platform::StreamFile::create(temp);
  if (!file) return fail(file.error());
  if (auto w = file->write(bytes); !w) return fail(w.error());
  // Synced before the rename, so that a crash cannot leave the record's name on contents that
  // never reached the disk. A failure at any step up to the rename leaves the old record as it
  // was.
  if (auto s = file->sync(); !s) return fail(s.error());
  if (auto c = file->close(); !c) return fail(c.error());
  // The rename replaces the old record in one step: there is no moment
  // without one, which would leave the map unmanaged.
  if (auto r = rename_entry(temp, target); !r) return fail(r.error());
  return {};
}

// ---- hashing and the install ---------------------------------------------

util::Result<MapHash> hash_map_file(const path& file) {
  auto in = MAVREN_TRY(platform::StreamFile::open_read(file));
  util::Sha256 digest;
  std::vector<char> block(MAP_BLOCK);
  uint64_t count = 0;
  for (;;) {
    size_t n = MAVREN_TRY(in.read(block.data(), block.size()));
    if (n == 0) break;
    count += n;
    // Counts the bytes really read, so a file that grows meanwhile is still bounded; exactly
    // MAX_MAP_BYTES passes.
    if (count > MAX_MAP_BYTES) return util::fail(util::ErrorCode::too_large, "Map exceeds the size limit");
    digest.update(std::string_view(block.data(), n));
  }
  return MapHash{digest.final_hex(), count};
}

path backup_path(const path& target) {
  path backup = target;
  // Gives "de_dust2.bsp.mavrenbackup" for "de_dust2.bsp". Pruning builds the same name by hand, so
  // the two must change together.
  backup.replace_extension("bsp.mavrenbackup");
  return backup;
}

util::Result<void> install_map_file(const path& source, const path& target) {
  const path backup = backup_path(target);
  // A backup without a target means an install stopped between its two renames. The old map goes
  // back first, because the removal that follows would otherwise delete its only copy. With both
  // present, the backup is merely a leftover.
  if (exists_following(backup) && !exists_following(target))
    if (auto r = rename_entry(backup, target); !r)
      return util::fail(util::ErrorCode::io, "The old map could not be restored", r.error().log_text());
  (void)remove_entry(backup);
  bool backed_up = false;
  if (exists_following(target)) {
    // Keeps the error's own code, so the caller can tell a refusal from other failures; nothing
    // has been changed at this point.
    if (auto r = rename_entry(target, backup); !r)
      return util::fail(r.error().code, "The old map could not be replaced", r.error().log_text());
    backed_up = true;
  }
  if (auto r = rename_entry(source, target); !r) {
    // If putting the old map back fails as well, the backup remains and the next install of this
    // target restores it at its start.
    if (backed_up) (void)rename_entry(backup, target);
    return util::fail(util::ErrorCode::io, "The map could not be installed", r.error().log_text());
  }
  // A failure here does not matter: the new map is in place, and the next install removes the
  // leftover.
  if (backed_up) (void)remove_entry(backup);
  return {};
}

bool is_installed_current(const path& folder, const SteamItem& item, const std::string& address) {
  auto text = platform::read_regular_file(folder / METADATA_FILE, MAX_METADATA_BYTES);
  if (!text) return false;
  auto record = read_metadata(*text);
  // The cheap comparisons come first, so the whole map is hashed only when the record matches the
  // item. The name is checked because it is about to become part of a path.
  if (!record || record->updated != item.time_updated || record->source != address ||
      !is_map_name(record->map))
    return false;
  // A missing, unreadable or altered map answers false, just like an outdated one.
  auto hash = hash_map_file(folder / (record->map + ".bsp"));
  return hash && hash->size == record->size && hash->sha256 == record->sha256;
}

// ---- pruning --------------------------------------------------------------

namespace {

// The record's map name when the folder is one the launcher manages.
std::optional<std::string> managed_map(const path& folder) {
  const path record_path = folder / METADATA_FILE;
  if (is_link(record_path)) return std::nullopt;
  auto text = platform::read_regular_file(record_path, MAX_METADATA_BYTES);
  if (!text) return std::nullopt;
  auto record = read_metadata(*text);
  // The name decides which files are deleted, so a record with an unusable one leaves the folder
  // unmanaged and untouched.
  if (!record || !is_map_name(record->map)) return std::nullopt;
  return record->map;
}

}  // namespace

util::Result<void> prune_unlisted_maps(const path& game_folder, const std::set<std::string>& listed,
                                       const framework::AppHandle* app) {
  const path root = MAVREN_TRY(workshop_root(game_folder));
  if (!exists_following(root)) return {};
  // Names are gathered before anything is deleted, so the folder does not change under the
  // iterator and a listing error ends the call with nothing removed.
  std::vector<std::string> names;
  {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return util::fail(util::ErrorCode::io, kUnreadableWorkshop, ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      names.push_back(util::decode_utf8_lossy(it->path().filename().native()));
    }
    // A failed increment turns the iterator into the end one, so the loop can finish with ec set;
    // this check catches that.
    if (ec) return util::fail(util::ErrorCode::io, kUnreadableWorkshop, ec.message());
  }
  for (const auto& name : names) {
    if (!is_workshop_id(name) || listed.contains(name)) continue;
    // A linked folder with an unlisted ID ends the whole prune with an error, not just this entry.
    const path folder = MAVREN_TRY(map_folder(game_folder, name));
    auto map = managed_map(folder);
    if (!map) continue;
    report_progress(app, name, "removing", 0, std::nullopt);
    const std::string bsp = *map + ".bsp";
    // The record goes last: if an earlier deletion fails, the folder still counts as managed and a
    // retry takes up the rest.
    for (const std::string& file :
         {bsp, bsp + ".mavrenbackup", std::string(PREVIEW_FILE), std::string(PREVIEW_TEMP),
          std::string(DOWNLOAD_FILE), std::string(EXTRACTED_FILE), std::string(METADATA_TEMP),
          std::string(METADATA_FILE)}) {
      const path entry = folder / file;
      if (!entry_exists(entry)) continue;
      if (auto r = remove_entry(entry); !r) {
        report_progress(app, name, "failed", 0, std::nullopt, std::string(kCloseGame));
        // Stops at the first failure; folders handled before it stay removed.
        return util::fail(r.error().code, kCloseGame, r.error().log_text());
      }
    }
    std::error_code ec;
    fs::remove(folder, ec);  // only when empty; what else is in it stays
    report_progress(app, name, "removed", 0, std::nullopt);
  }
  return {};
}

}  // namespace workshop
