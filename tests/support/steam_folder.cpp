#include "support/steam_folder.h"

#include <fstream>
#include <map>
#include <stdexcept>

#include "util/json.h"

namespace testsupport {
namespace {

std::string replace_root(std::string line, const path& root) {
  const std::string key = "{root}";
  // The search resumes where the last replacement began, so a line may hold the placeholder
  // several times: with root /t, "{root}/a {root}/b" becomes "/t/a /t/b".
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at))
    line.replace(at, key.size(), root.string());
  return line;
}

void write_lines(const path& file, const std::vector<std::string>& lines, const path& root) {
  std::string text;
  for (const auto& l : lines) text += replace_root(l, root) + "\n";
  write_file(file, text);
}

void make_dirs(const path& p) {
  std::error_code ec;
  // A folder that already exists is no error here, so callers can ask for the same one repeatedly.
  std::filesystem::create_directories(p, ec);
  if (ec) throw std::runtime_error("cannot create " + p.string() + ": " + ec.message());
}

const char* type_name(platform::RegType t) {
  switch (t) {
    case platform::RegType::Sz:
      return "REG_SZ";
    case platform::RegType::ExpandSz:
      return "REG_EXPAND_SZ";
    case platform::RegType::MultiSz:
      return "REG_MULTI_SZ";
    case platform::RegType::Dword:
      return "REG_DWORD";
  }
  return "REG_SZ";
}

}  // namespace

std::string marker_bytes(Marker m) {
  switch (m) {
    case Marker::config_txt:
      return "csgo_gc/config.txt";
    case Marker::install_gc:
      return "InstallGC";
    case Marker::none:
      break;
  }
  return {};
}

std::vector<std::string> library_folders_vdf(const std::vector<std::string>& paths) {
  std::vector<std::string> lines{"\"libraryfolders\"", "{"};
  // The block's key is the position in `paths`, so two paths give "0" and "1". Paths go in
  // verbatim, which lets a "{root}" in them survive until write_lines replaces it.
  for (size_t i = 0; i < paths.size(); ++i) {
    lines.push_back("\t\"" + std::to_string(i) + "\"");
    lines.push_back("\t{");
    lines.push_back("\t\t\"path\"\t\t\"" + paths[i] + "\"");
    lines.push_back("\t\t\"label\"\t\t\"\"");
    lines.push_back("\t\t\"apps\"");
    lines.push_back("\t\t{");
    lines.push_back("\t\t\t\"4465480\"\t\t\"1234\"");
    lines.push_back("\t\t}");
    lines.push_back("\t}");
  }
  lines.push_back("}");
  return lines;
}

SteamFolder::SteamFolder(path root, const SteamSpec& spec)
    : root_(std::move(root)), steam_dir_(spec.steam_dir) {
  make_dirs(steam_dir());
  if (spec.steam_exe) write_file(steam_exe(), "MZ steam");
  for (const auto& lib : spec.libraries) add_library(lib);
  if (!spec.steamapps_vdf.empty())
    write_lines(steam_dir() / "steamapps" / "libraryfolders.vdf", spec.steamapps_vdf, root_);
  if (!spec.config_vdf.empty())
    write_lines(steam_dir() / "config" / "libraryfolders.vdf", spec.config_vdf, root_);
  if (!spec.accounts.empty()) {
    std::vector<std::string> lines{"\"users\"", "{"};
    for (const auto& a : spec.accounts) {
      lines.push_back("\t\"" + a.steam_id + "\"");
      lines.push_back("\t{");
      // The name takes the last three characters of the id, or the whole id when it is shorter:
      // "1000123" gives "player123" and "42" gives "player42".
      lines.push_back("\t\t\"AccountName\"\t\t\"player" +
                      a.steam_id.substr(a.steam_id.size() > 3 ? a.steam_id.size() - 3 : 0) + "\"");
      if (a.most_recent) lines.push_back("\t\t\"MostRecent\"\t\t\"" + *a.most_recent + "\"");
      lines.push_back("\t}");
    }
    lines.push_back("}");
    write_lines(steam_dir() / "config" / "loginusers.vdf", lines, root_);
  }
  // Links come last because their parent folders and targets may be part of the tree built above.
  // A target need not exist, but a link path that is already taken throws.
  for (const auto& l : spec.links) {
    const path link = root_ / l.link;
    make_dirs(link.parent_path());
    // The system resolves a relative link target against the link's own folder, so a target meant
    // relative to the root is joined to the root first.
    const path target = path(l.target).is_absolute() ? path(l.target) : root_ / l.target;
    std::error_code ec;
    std::filesystem::create_symlink(target, link, ec);
    if (ec) throw std::runtime_error("cannot link " + link.string() + ": " + ec.message());
  }
}

path SteamFolder::library(const std::string& name) const {
  return name.empty() ? steam_dir() : root_ / name;
}
path SteamFolder::common(const std::string& library_name) const {
  return library(library_name) / "steamapps" / "common";
}
path SteamFolder::game(const std::string& library_name, const std::string& folder) const {
  return common(library_name) / folder;
}

void SteamFolder::add_library(const LibrarySpec& lib) const {
  const path base = library(lib.name);
  make_dirs(base / "steamapps");
  // Turning `common` off only matters for a library without games, since add_game creates the
  // folder on its way to the game's own.
  if (lib.common) make_dirs(base / "steamapps" / "common");
  if (!lib.manifest_lines.empty())
    write_lines(base / "steamapps" / "appmanifest_4465480.acf", lib.manifest_lines, root_);
  for (const auto& g : lib.games) add_game(base / "steamapps" / "common", g);
}

void SteamFolder::add_game(const path& common, const GameSpec& g) const {
  const path folder = common / g.folder;
  make_dirs(folder);
  if (g.exe) write_file(folder / "csgo.exe", "MZ csgo " + marker_bytes(g.exe_marker));
  if (g.data) make_dirs(folder / "csgo");
  auto dll = [&](const path& file, Marker m) {
    // A size of 0 means a short file with a small header. Otherwise the file is zeros up to the
    // marker: size 1000 with install_gc gives 991 zero bytes and then the 9 of "InstallGC". A size
    // shorter than the marker throws.
    if (g.dll_size)
      write_sparse_file(file, g.dll_size, marker_bytes(m));
    else
      write_file(file, "MZ gc " + marker_bytes(m));
  };
  // Marker::none still creates the dll, just without marker bytes; only an unset optional leaves
  // the file out.
  if (g.dll) dll(folder / "csgo_gc" / "csgo_gc.dll", *g.dll);
  if (g.x64_dll) dll(folder / "csgo_gc" / "x64" / "csgo_gc.dll", *g.x64_dll);
  for (const auto& d : g.dirs) make_dirs(folder / d);
}

platform::RegValue reg_sz(std::string text) {
  platform::RegValue v;
  v.type = platform::RegType::Sz;
  v.text = std::move(text);
  return v;
}
platform::RegValue reg_expand_sz(std::string text) {
  auto v = reg_sz(std::move(text));
  v.type = platform::RegType::ExpandSz;
  return v;
}
platform::RegValue reg_multi_sz(std::vector<std::string> strings) {
  platform::RegValue v;
  v.type = platform::RegType::MultiSz;
  v.multi = std::move(strings);
  return v;
}
platform::RegValue reg_dword(uint32_t n) {
  platform::RegValue v;
  v.type = platform::RegType::Dword;
  v.dword = n;
  return v;
}

void write_registry(const path& registry_dir, const std::vector<RegSeed>& seeds) {
  // Both files are written even when a hive has no seeds, so an empty object replaces values left
  // by an earlier call.
  for (auto hive : {platform::Hive::CurrentUser, platform::Hive::LocalMachine}) {
    util::Json root = util::Json::object();
    for (const auto& s : seeds) {
      if (s.hive != hive) continue;
      util::Json& key = root[s.key];
      // The first seed of a key finds a null entry and turns it into an object; later seeds of
      // that key add to it. When key and name both repeat, the last seed wins.
      if (!key.is_object()) key = util::Json::object();
      util::Json value = util::Json::object();
      value["type"] = type_name(s.value.type);
      switch (s.value.type) {
        case platform::RegType::Sz:
        case platform::RegType::ExpandSz:
          value["data"] = s.value.text;
          break;
        case platform::RegType::MultiSz:
          value["data"] = s.value.multi;
          break;
        case platform::RegType::Dword:
          value["data"] = s.value.dword;
          break;
      }
      key[s.name] = std::move(value);
    }
    const char* file =
        hive == platform::Hive::CurrentUser ? "HKEY_CURRENT_USER.json" : "HKEY_LOCAL_MACHINE.json";
    write_file(registry_dir / file, root.dump(2));
  }
}

void write_sparse_file(const path& file, uint64_t size, const std::string& tail) {
  // Checked first because the subtraction below is unsigned and would wrap to a huge size.
  if (tail.size() > size) throw std::runtime_error("tail longer than the file");
  make_dirs(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  // Growing the empty file leaves a hole that reads as zeros. The tail is then appended, since
  // opening with truncation again would throw the hole away.
  std::filesystem::resize_file(file, size - tail.size());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace testsupport
