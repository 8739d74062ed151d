/*
 * Keeps each registry hive as one JSON file: a flat object whose member names are full key paths
 * and whose members hold that key's values by name. Reads load and check the whole file without a
 * lock, then look up keys and names ignoring ASCII case. Writes go through modify_hive, which
 * takes the hive's lock, loads the file, applies a change in memory and replaces the file only if
 * the change succeeded and asked for a write. A RegistryKey carries hive, path and access, so its
 * operations find out afresh whether the key still exists. Changes to the current user's Run key
 * are mirrored once the hive is saved.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_set>

#include "platform/atomic_file.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "util/json.h"
#include "util/utf8.h"

namespace platform {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::seconds kLockWait{10};

// hive_file builds the file name from this text, so changing a word here would leave existing
// hives unread.
const char* hive_name(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Folds ASCII only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged and "É" and "é" stay different names. Both lower and iequals rest on it: the duplicate
// check and the lookups must agree on what counts as the same name.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// "" is the hive's root; otherwise non-empty components between single
// backslashes, valid UTF-8 without NUL.
bool valid_key_path(std::string_view path) {
  if (path.empty()) return true;
  if (!util::is_valid_utf8(path) || path.find('\0') != std::string_view::npos) return false;
  if (path.front() == '\\' || path.back() == '\\') return false;
  return path.find("\\\\") == std::string_view::npos;
}

bool valid_value_name(std::string_view name) {
  return util::is_valid_utf8(name);
}

// `rel` must not be empty when `base` is set, or the result ends in a backslash, which
// valid_key_path refuses; the subkey methods reject an empty relative path for that reason.
std::string join_path(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  return std::string(base) + "\\" + std::string(rel);
}

// These words must match the ones value_from_json accepts: a hive saved with an unknown word would
// fail valid_shape as a whole on its next load.
std::string_view type_word(RegType t) {
  switch (t) {
    case RegType::Sz:
      return "REG_SZ";
    case RegType::ExpandSz:
      return "REG_EXPAND_SZ";
    case RegType::MultiSz:
      return "REG_MULTI_SZ";
    case RegType::Dword:
      return "REG_DWORD";
  }
  return "REG_SZ";
}

// The value's record, or none when it is not one of the documented forms.
std::optional<RegValue> value_from_json(const Json& v) {
  // With exactly two members, and both "type" and "data" found below, no extra member can slip in.
  if (!v.is_object() || v.size() != 2) return std::nullopt;
  auto type = v.find("type");
  auto data = v.find("data");
  if (type == v.end() || data == v.end() || !type->is_string()) return std::nullopt;
  const auto& word = type->get_ref<const std::string&>();
  RegValue out;
  if (word == "REG_SZ" || word == "REG_EXPAND_SZ") {
    if (!data->is_string()) return std::nullopt;
    out.type = word == "REG_SZ" ? RegType::Sz : RegType::ExpandSz;
    out.text = data->get<std::string>();
  } else if (word == "REG_MULTI_SZ") {
    if (!data->is_array()) return std::nullopt;
    out.type = RegType::MultiSz;
    for (const auto& s : *data) {
      if (!s.is_string()) return std::nullopt;
      out.multi.push_back(s.get<std::string>());
    }
  } else if (word == "REG_DWORD") {
    // A negative or fractional number is refused here and a too large one below: 4294967295 still
    // fits, 4294967296 does not.
    if (!data->is_number_unsigned()) return std::nullopt;
    auto n = data->get<uint64_t>();
    if (n > 0xffffffffu) return std::nullopt;
    out.type = RegType::Dword;
    out.dword = static_cast<uint32_t>(n);
  } else {
    return std::nullopt;
  }
  return out;
}

Json value_to_json(const RegValue& v) {
  Json out = Json::object();
  out["type"] = type_word(v.type);
  switch (v.type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      out["data"] = v.text;
      break;
    case RegType::MultiSz:
      out["data"] = v.multi;
      break;
    case RegType::Dword:
      out["data"] = v.dword;
      break;
  }
  return out;
}

// One bad path or value rejects the whole hive, so code that runs after load_hive can take each
// key's member to be an object of well-formed values.
bool valid_shape(const Json& doc) {
  if (!doc.is_object()) return false;
  for (auto key = doc.begin(); key != doc.end(); ++key) {
    if (!valid_key_path(key.key()) || !key->is_object()) return false;
    for (const auto& value : *key)
      if (!value_from_json(value)) return false;
  }
  return true;
}

// True when no two members of any object in `value` are equal but for case.
// Depth is bounded by the strict reader's limit.
bool names_unique_ignoring_case(const Json& value) {
  // Arrays are walked too, so an object nested in one is checked like the rest; scalars hold no
  // names and pass.
  if (value.is_array()) {
    for (const auto& item : value)
      if (!names_unique_ignoring_case(item)) return false;
    return true;
  }
  if (!value.is_object()) return true;
  std::unordered_set<std::string> seen;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // "Run" and "RUN" both fold to "run", so the second insert fails and the hive is refused.
    if (!seen.insert(lower(it.key())).second) return false;
    if (!names_unique_ignoring_case(it.value())) return false;
  }
  return true;
}

// Parses a hive file; none when it is not JSON, not the documented shape, or
// names one key, value or member twice (ignoring case), which Windows cannot.
std::optional<Json> parse_hive(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc || !valid_shape(*doc) || !names_unique_ignoring_case(*doc)) return std::nullopt;
  return std::move(*doc);
}

bool ensure_key(Json& doc, std::string_view path);

// A fresh Windows profile's current-user hive already holds these keys, and
// programs (ours among them) open them without creating them.
void add_profile_keys(Hive hive, Json& doc) {
  // The result of ensure_key is dropped on purpose: the key is added in memory at each load, and
  // alone it does not cause a write.
  if (hive == Hive::CurrentUser) ensure_key(doc, kRunKey);
}

// The hive's current content: a fresh hive when its file does not exist yet.
util::Result<Json> load_hive(Hive hive) {
  auto file = hive_file(hive);
  if (file.empty()) return util::fail("registry unavailable: no configuration folder");
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // Tested before `ec`, because a missing file may set the error code as well and is the normal
  // first-run case. The fresh hive is only returned; the file first appears when modify_hive
  // writes it.
  if (status.type() == std::filesystem::file_type::not_found) {
    Json fresh = Json::object();
    add_profile_keys(hive, fresh);
    return fresh;
  }
  if (ec) return util::fail("cannot read " + file.string() + ": " + ec.message());
  // Anything but a regular file (a folder, a FIFO that would block) is not ours.
  if (status.type() != std::filesystem::file_type::regular)
    return util::fail(util::ErrorCode::invalid, std::string(kRegCorrupt));
  auto text = MAVREN_TRY(platform::read_file(file));
  auto doc = parse_hive(text);
  if (!doc) return util::fail(util::ErrorCode::invalid, std::string(kRegCorrupt));
  add_profile_keys(hive, *doc);
  return std::move(*doc);
}

// A linear search that returns the first match; parse_hive has refused names equal but for case,
// so there is at most one.
Json::iterator find_member(Json& obj, std::string_view name) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (iequals(it.key(), name)) return it;
  return obj.end();
}

// The key's value object; nullptr when it has none. Only the root can exist
// without a member (it always exists); `create_root` adds its member "".
Json* find_key(Json& doc, std::string_view path, bool create_root = false) {
  auto it = find_member(doc, path);
  if (it != doc.end()) return &it.value();
  if (!path.empty() || !create_root) return nullptr;
  doc[""] = Json::object();
  // ordered_json keeps its members in a vector, so this pointer, like any iterator into `doc`,
  // holds only until a member is added to or removed from `doc`. Adding values inside the key's
  // own object does not disturb it.
  return &doc[""];
}

bool key_exists(Json& doc, std::string_view path) {
  return path.empty() || find_key(doc, path) != nullptr;
}

// Holds the hive's lock file flock()ed for one read-modify-write.
class HiveLock {
 public:
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  static util::Result<std::unique_ptr<HiveLock>> acquire(const std::filesystem::path& lock_path) {
    auto lock = std::unique_ptr<HiveLock>(new HiveLock);
    // The lock sits on a file of its own because saving renames a new file over the hive, and a
    // lock on the replaced file would no longer exclude anyone. Each call opens its own
    // description, so flock also excludes other threads of this process. O_CLOEXEC keeps a program
    // started meanwhile from holding the lock on.
    lock->fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock->fd_ < 0) return util::fail("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // Polls without blocking so that the deadline can be kept; an interrupted call just tries
    // again. On an error return, the unique_ptr closes the descriptor.
    while (::flock(lock->fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return util::fail("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline)
        return util::fail("registry busy: " + lock_path.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lock;
  }

 private:
  HiveLock() = default;
  int fd_ = -1;
};

// Runs `change` on the hive's content under the hive's lock and writes the
// result back when it reports a change.
template <class Change>
util::Result<void> modify_hive(Hive hive, Change&& change) {
  auto file = hive_file(hive);
  if (file.empty()) return util::fail("registry unavailable: no configuration folder");
  std::error_code ec;
  // The lock file lives in this folder too, so the folder has to exist before the lock is taken.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return util::fail("cannot create " + file.parent_path().string() + ": " + ec.message());
  auto lock = MAVREN_TRY(HiveLock::acquire(file.string() + ".lock"));
  // Loaded under the lock, so the change builds on the last writer's result instead of overwriting
  // it.
  auto doc = MAVREN_TRY(load_hive(hive));
  // A failed change leaves before the write, and the half-changed `doc` is dropped with it.
  if (!MAVREN_TRY(change(doc))) return {};
  // Every writer of the hive holds its lock from before its temporary exists
  // until after the rename, so under the lock any temporary of the hive file
  // is a killed writer's leftover, however young.
  platform::remove_stale_temporaries(file, std::chrono::seconds(0));
  // Names are checked for UTF-8 but a value's text is not, and by default dump throws on invalid
  // bytes; `replace` writes U+FFFD for them instead.
  return platform::write_file_atomic(file, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Adds `path` and each missing parent as members. Existing keys keep their
// spelling; new ones take the caller's.
bool ensure_key(Json& doc, std::string_view path) {
  bool changed = false;
  std::string canonical;
  size_t start = 0;
  // For "software\New" in a hive that holds "Software", the first round matches and takes over the
  // stored spelling, the second adds "Software\New". `start` then passes the end of the path and
  // the loop stops. An empty path adds nothing, as the root needs no member.
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    std::string candidate = join_path(canonical, path.substr(start, end - start));
    auto it = find_member(doc, candidate);
    if (it != doc.end()) {
      canonical = it.key();
    } else {
      doc[candidate] = Json::object();
      canonical = std::move(candidate);
      changed = true;
    }
    start = end + 1;
  }
  return changed;
}

// Sets `name` in the key at `path`; a replaced value keeps its name's spelling.
util::Result<bool> put_value(Json& doc, std::string_view path, std::string_view name, const RegValue& value) {
  Json* key = find_key(doc, path, /*create_root=*/true);
  if (key == nullptr) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  auto it = find_member(*key, name);
  if (it != key->end())
    it.value() = value_to_json(value);
  else
    (*key)[std::string(name)] = value_to_json(value);
  // Reports a change even when the value was the same as before, so set_value rewrites the file
  // each time.
  return true;
}

util::Result<RegistryKey> create_key(Hive hive, std::string_view base, std::string_view rel) {
  std::string full = join_path(base, rel);
  MAVREN_TRY(modify_hive(hive, [&](Json& doc) -> util::Result<bool> {
    // Without this check ensure_key would quietly bring back a base key that has gone.
    // RegistryKey::create passes "" as the base, which passes as the root.
    if (!key_exists(doc, base)) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
    return ensure_key(doc, full);
  }));
  return RegistryKey::open(hive, full, true);
}

}  // namespace

bool hive_text_is_valid(std::string_view text) {
  return parse_hive(text).has_value();
}

std::filesystem::path registry_dir() {
  // A variable set to nothing counts as unset. If no folder is found either way, the empty path
  // makes loads and writes fail with "registry unavailable".
  if (auto dir = get_env("MAVREN_REGISTRY_DIR"); dir && !dir->empty()) return *dir;
  if (auto roaming = roaming_app_data_dir()) return *roaming / "mavren-registry";
  return {};
}

std::filesystem::path hive_file(Hive hive) {
  auto dir = registry_dir();
  if (dir.empty()) return {};
  return dir / (std::string(hive_name(hive)) + ".json");
}

util::Result<RegistryKey> RegistryKey::open(Hive hive, std::string_view path, bool writable) {
  if (!valid_key_path(path)) return util::fail("invalid key path");
  auto doc = MAVREN_TRY(load_hive(hive));
  if (!key_exists(doc, path)) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  return RegistryKey(hive, std::string(path), writable);
}

util::Result<RegistryKey> RegistryKey::create(Hive hive, std::string_view path) {
  if (!valid_key_path(path)) return util::fail("invalid key path");
  return create_key(hive, "", path);
}

util::Result<RegValue> RegistryKey::get_value(std::string_view name) const {
  auto doc = MAVREN_TRY(load_hive(hive_));
  if (!key_exists(doc, path_)) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  Json* key = find_key(doc, path_);
  // Reached for a root that has no member "" yet: it exists but holds no values.
  if (key == nullptr) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  auto it = find_member(*key, name);
  if (it == key->end()) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  auto value = value_from_json(it.value());
  if (!value)
    return util::fail(util::ErrorCode::invalid, std::string(kRegCorrupt));  // unreachable after valid_shape
  return *value;
}

util::Result<void> RegistryKey::set_value(std::string_view name, const RegValue& value) {
  if (!writable_) return util::fail(util::ErrorCode::refused, std::string(kRegAccessDenied));
  if (!valid_value_name(name)) return util::fail("invalid value name");
  MAVREN_TRY(modify_hive(hive_, [&](Json& doc) { return put_value(doc, path_, name, value); }));
  // Runs after the hive is saved and its lock released, so an error from here does not mean the
  // value was left unset.
  if (is_run_key()) MAVREN_TRY(mirror_run_value(name, value));
  return {};
}

util::Result<void> RegistryKey::delete_value(std::string_view name) {
  if (!writable_) return util::fail(util::ErrorCode::refused, std::string(kRegAccessDenied));
  MAVREN_TRY(modify_hive(hive_, [&](Json& doc) -> util::Result<bool> {
    Json* key = find_key(doc, path_);
    if (key == nullptr) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
    auto it = find_member(*key, name);
    if (it == key->end()) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
    key->erase(it);
    return true;
  }));
  if (is_run_key()) MAVREN_TRY(mirror_run_value(name, std::nullopt));
  return {};
}

bool RegistryKey::is_run_key() const {
  return hive_ == Hive::CurrentUser && iequals(path_, kRunKey);
}

util::Result<std::vector<std::string>> RegistryKey::subkey_names() const {
  auto doc = MAVREN_TRY(load_hive(hive_));
  if (!key_exists(doc, path_)) return util::fail(util::ErrorCode::not_found, std::string(kRegNotFound));
  std::vector<std::string> names;
  // With path "A" the prefix is 2: "A\B" gives "B", "A\B\C" still holds a backslash and is left
  // out as a deeper key, and "AB\C" fails the separator test.
  size_t prefix = path_.empty() ? 0 : path_.size() + 1;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& member = it.key();
    // Skips the key itself and, for the root, the member ""; it also keeps the index into `member`
    // below within range.
    if (member.size() <= prefix) continue;
    if (prefix > 0 &&
        (member[path_.size()] != '\\' || !iequals(std::string_view(member).substr(0, path_.size()), path_)))
      continue;
    std::string_view rest = std::string_view(member).substr(prefix);
    if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

util::Result<RegistryKey> RegistryKey::open_subkey(std::string_view relative, bool writable) const {
  if (relative.empty() || !valid_key_path(relative)) return util::fail("invalid key path");
  return open(hive_, join_path(path_, relative), writable);
}

util::Result<RegistryKey> RegistryKey::create_subkey(std::string_view relative) {
  if (!writable_) return util::fail(util::ErrorCode::refused, std::string(kRegAccessDenied));
  if (relative.empty() || !valid_key_path(relative)) return util::fail("invalid key path");
  return create_key(hive_, path_, relative);
}

util::Result<void> RegistryBatch::commit() {
  // Checked before the lock: a bad change fails the batch without touching the hive.
  for (const auto& c : changes_) {
    if (!valid_key_path(c.key)) return util::fail("invalid key path");
    if (!c.create && !valid_value_name(c.name)) return util::fail("invalid value name");
  }
  if (changes_.empty()) return {};
  MAVREN_TRY(modify_hive(hive_, [&](Json& doc) -> util::Result<bool> {
    // The copy lets a batch that changes nothing in the end skip the write. Changes apply in
    // order, so a value may go into a key created earlier in the batch, and one failure discards
    // them all.
    const Json before = doc;
    for (const auto& c : changes_) {
      if (c.create) {
        ensure_key(doc, c.key);
      } else {
        MAVREN_TRY(put_value(doc, c.key, c.name, c.value));
      }
    }
    return doc != before;
  }));
  // Mirrored only after the whole batch is saved, in batch order; the first failure ends the loop
  // with the hive already written.
  for (const auto& c : changes_)
    if (!c.create && hive_ == Hive::CurrentUser && iequals(c.key, kRunKey))
      MAVREN_TRY(mirror_run_value(c.name, c.value));
  return {};
}

}  // namespace platform
