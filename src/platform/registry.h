// The registry as the launcher uses it on Windows (HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE), stood in for on Linux by one JSON file per hive,
// HKEY_CURRENT_USER.json and HKEY_LOCAL_MACHINE.json, in registry_dir():
//
//   {"Software\\Valve\\Steam": {"SteamPath": {"type": "REG_SZ", "data": "/path"},
//                               "": {"type": "REG_DWORD", "data": 1}}}
//
// Each member of the top-level object is one key, named by its full path from
// the hive root with single backslashes; a key exists exactly when it is a
// member (creating a key also adds its missing parents, as Windows does). Its
// object holds the key's values by name ("" is the default value); types are
// REG_SZ, REG_EXPAND_SZ (data a string), REG_MULTI_SZ (data an array of
// strings) and REG_DWORD (data an integer 0..4294967295). Key paths and value
// names compare ASCII case-insensitively; a key's subkeys enumerate in file
// order. Tests and fixtures seed the registry by writing these files.
//
// A file that is not exactly this shape (not JSON, another shape, an unknown
// member or type, two names equal but for case) is corrupt: reads in that hive
// fail as a missing key would, with kRegCorrupt, and every write refuses, so a
// file that we did not write is never overwritten.
//
// The current-user hive always holds the keys a fresh Windows profile holds
// (Software\Microsoft\Windows\CurrentVersion\Run); they are added to a
// hive that lacks them as it is read, and written with its next change. A
// change of a value under that Run key also changes the desktop's autostart
// entry (desktop.h).
//
// Threads and processes: handles are plain values (hive, path, access); every
// operation reads the file afresh. A write takes an exclusive flock() on
// "<hive file>.lock" beside the file for its read-modify-write and replaces the
// file atomically (temporary file, fsync, rename), so concurrent writers in any
// threads or processes lose nothing and readers, who take no lock, always see
// a whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

enum class Hive { CurrentUser, LocalMachine };
enum class RegType { Sz, ExpandSz, MultiSz, Dword };

// One value: `text` for Sz and ExpandSz, `multi` for MultiSz, `dword` for Dword.
struct RegValue {
  RegType type = RegType::Sz;
  std::string text;
  std::vector<std::string> multi;
  uint32_t dword = 0;
  bool operator==(const RegValue&) const = default;
};

// The messages of the registry errors (callers branch on their codes).
inline constexpr std::string_view kRegNotFound = "not found";          // key or value missing
inline constexpr std::string_view kRegAccessDenied = "access denied";  // write through a read-only handle
inline constexpr std::string_view kRegCorrupt = "corrupt registry file";

// Whether `text` is a hive file in the shape above, read as every operation
// reads the file (for tests and fuzzing of the reader).
bool hive_text_is_valid(std::string_view text);

class RegistryKey {
 public:
  // Opens an existing key ("" is the hive's root, which always exists).
  static util::Result<RegistryKey> open(Hive hive, std::string_view path, bool writable);
  // Opens a key for writing, creating it and its missing parents first.
  static util::Result<RegistryKey> create(Hive hive, std::string_view path);

  util::Result<RegValue> get_value(std::string_view name) const;
  // Adds or replaces a value; a replaced value keeps its name's spelling.
  util::Result<void> set_value(std::string_view name, const RegValue& value);
  // Fails with ErrorCode::not_found when there is no such value.
  util::Result<void> delete_value(std::string_view name);
  // The names of the direct subkeys, in file order, spelled as stored.
  util::Result<std::vector<std::string>> subkey_names() const;
  // Opens an existing key below this one (`relative` may hold backslashes).
  util::Result<RegistryKey> open_subkey(std::string_view relative, bool writable) const;
  // Creates (if missing) and opens for writing a key below this one; needs a
  // writable handle.
  util::Result<RegistryKey> create_subkey(std::string_view relative);

  Hive hive() const { return hive_; }
  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }

 private:
  RegistryKey(Hive hive, std::string path, bool writable)
      : hive_(hive), path_(std::move(path)), writable_(writable) {}

  // The current user's Run key, whose values the desktop's autostart follows.
  bool is_run_key() const;

  Hive hive_;
  std::string path_;
  bool writable_;
};

// Several changes to one hive made under one lock with one replacement of its
// file, for a caller that sets many values at once (start-up registers its
// links and its toast identity with one write instead of one per value). The
// changes are kept in order and applied by commit(), all or none: the file is
// written once, or not at all when the changes leave the hive as it was. A
// corrupt hive fails the commit and is left untouched. Not thread-safe; the
// commit itself is safe against other writers as every write is.
class RegistryBatch {
 public:
  explicit RegistryBatch(Hive hive) : hive_(hive) {}

  // As RegistryKey::create: the key and its missing parents.
  RegistryBatch& create_key(std::string_view path);
  // As set_value on a writable handle of `key`: the key must exist when the
  // change is applied (made by an earlier create_key, or there before).
  RegistryBatch& set_value(std::string_view key, std::string_view name, RegValue value);

  util::Result<void> commit();
  bool empty() const { return changes_.empty(); }
  Hive hive() const { return hive_; }

 private:
  struct Change {
    bool create = false;  // else a value of `key` is set
    std::string key, name;
    RegValue value;
  };
  Hive hive_;
  std::vector<Change> changes_;
};

// A value as text when it is REG_SZ or REG_EXPAND_SZ (not expanded), or
// REG_MULTI_SZ with its strings joined by NUL, as in the raw value (callers
// trim trailing NULs and split or re-join as they need); none for a missing
// key or value, another type or any failure.
std::optional<std::string> read_string_value(Hive hive, std::string_view key, std::string_view name);

// $MAVREN_REGISTRY_DIR when set and not empty, else
// roaming_app_data_dir()/mavren-registry; empty when neither is known.
std::filesystem::path registry_dir();
// The file that holds `hive` in registry_dir().
std::filesystem::path hive_file(Hive hive);

}  // namespace platform
