// A Steam installation on disk for game-side tests, built from a table: the
// Steam folder with steam.exe, library folders and both libraryfolders.vdf,
// app manifests, game folders with csgo.exe, the csgo data folder and the
// csgo_gc dlls (with or without a game-coordinator marker, padded to a size as
// sparse files), loginusers.vdf accounts with MostRecent, symbolic links, and
// registry stand-in values of every type.
//
// Tables name only the fields a case sets (designated initializers; such files
// turn off -Wmissing-field-initializers, which -Wextra enables).
//
// Plain functions and one plain object; no threads, no locks. Everything is
// written below the root the test gives (a TempDir); throws when it cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "support/paths.h"

namespace testsupport {

using std::filesystem::path;

enum class Marker { none, config_txt, install_gc };
// The marker's bytes ("csgo_gc/config.txt", "InstallGC", or nothing).
std::string marker_bytes(Marker m);

struct GameSpec {
  std::string folder;  // under <library>/steamapps/common
  bool exe = true;     // csgo.exe as a regular file
  Marker exe_marker = Marker::none;
  bool data = true;               // the csgo game-data folder
  std::optional<Marker> dll;      // csgo_gc/csgo_gc.dll
  std::optional<Marker> x64_dll;  // csgo_gc/x64/csgo_gc.dll
  uint64_t dll_size = 0;          // pads each dll to this size (sparse), the marker at its end
  std::vector<std::string> dirs;  // further folders, relative to the game folder
};

struct LibrarySpec {
  std::string name;                         // folder under the root; "" is the Steam folder
  std::vector<std::string> manifest_lines;  // appmanifest_4465480.acf, none when empty
  std::vector<GameSpec> games;
  bool common = true;  // create steamapps/common
};

struct AccountSpec {
  std::string steam_id;
  std::optional<std::string> most_recent;  // the block's MostRecent value, none for no line
};

struct LinkSpec {
  std::string link, target;  // relative to the root; target may also be absolute
};

struct SteamSpec {
  std::string steam_dir = "Steam";  // under the root
  bool steam_exe = true;
  std::vector<LibrarySpec> libraries;
  // Lines of steamapps/ and config/libraryfolders.vdf; none when empty.
  // "{root}" is replaced by the root folder.
  std::vector<std::string> steamapps_vdf;
  std::vector<std::string> config_vdf;
  std::vector<AccountSpec> accounts;  // config/loginusers.vdf, none when empty
  std::vector<LinkSpec> links;
};

// libraryfolders.vdf lines in Steam's own layout for these library paths.
std::vector<std::string> library_folders_vdf(const std::vector<std::string>& paths);

class SteamFolder {
 public:
  SteamFolder(path root, const SteamSpec& spec);

  const path& root() const { return root_; }
  path steam_dir() const { return root_ / steam_dir_; }
  path steam_exe() const { return steam_dir() / "steam.exe"; }
  // The library of that name ("" is the Steam folder) and its common folder.
  path library(const std::string& name) const;
  path common(const std::string& library_name) const;
  path game(const std::string& library_name, const std::string& folder) const;

  // Building blocks, also for changes after the first build.
  void add_library(const LibrarySpec& lib) const;
  void add_game(const path& common, const GameSpec& game) const;

 private:
  path root_;
  std::string steam_dir_;
};

// One registry stand-in value to seed.
struct RegSeed {
  platform::Hive hive;
  std::string key, name;
  platform::RegValue value;
};
platform::RegValue reg_sz(std::string text);
platform::RegValue reg_expand_sz(std::string text);
platform::RegValue reg_multi_sz(std::vector<std::string> strings);
platform::RegValue reg_dword(uint32_t n);

// Replaces both hive files in `registry_dir` with exactly these values.
void write_registry(const path& registry_dir, const std::vector<RegSeed>& seeds);

// A file of exactly `size` bytes (a hole but for `tail`, which ends it).
void write_sparse_file(const path& file, uint64_t size, const std::string& tail);

}  // namespace testsupport
