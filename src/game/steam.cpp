// Where Steam is, which libraries it uses and which account signed in last.
#include <algorithm>

#include "game/discovery.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace game {
namespace {

// A registry value as text: REG_SZ and REG_EXPAND_SZ as stored (not
// expanded), REG_MULTI_SZ joined by line feeds, trailing NULs dropped.
std::optional<std::string> registry_text(platform::Hive hive, std::string_view key, std::string_view name) {
  auto k = platform::RegistryKey::open(hive, key, false);
  if (!k) return std::nullopt;
  auto v = k->get_value(name);
  if (!v) return std::nullopt;
  std::string text;
  switch (v->type) {
    case platform::RegType::Sz:
    case platform::RegType::ExpandSz:
      text = v->text;
      break;
    case platform::RegType::MultiSz:
      for (size_t i = 0; i < v->multi.size(); ++i) {
        if (i) text += '\n';
        text += v->multi[i];
      }
      break;
    default:
      // Numbers, binary data and other types count as no value, just like a missing one.
      return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool is_file(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool all_ascii_digits(std::string_view s) {
  // The test for empty is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at either slash and drops empty pieces and each "." that is not the first piece:
// "/a//b/./c/" gives "/", "a", "b", "c". The leading "/" keeps "/a" apart from "a"; ".." is not
// resolved. The views point into p, which must outlive them.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) out.push_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Needed because parse_vdf_line leaves escapes alone. Backslashes are taken in pairs from the
// left: four become two, three also become two.
std::string replace_doubled_backslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace

// Returns the path of steam.exe, not its folder; callers take the parent. Candidates are tried in
// the order they are added, the current user's registry entry first, and the first that holds the
// file wins.
std::optional<path> find_steam_folder() {
  std::vector<std::optional<path>> candidates;
  auto reg = [&](platform::Hive hive, std::string_view key, std::string_view name) {
    auto t = registry_text(hive, key, name);
    candidates.push_back(t ? std::optional<path>(path(*t)) : std::nullopt);
  };
  reg(platform::Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath");
  reg(platform::Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath");
  reg(platform::Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath");
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto v = platform::get_env(var);
    candidates.push_back(v ? std::optional<path>(path(*v) / "Steam") : std::nullopt);
  }
  for (const auto& c : candidates) {
    if (!c) continue;
    auto exe = *c / "steam.exe";
    if (is_file(exe)) return exe;
  }
  return std::nullopt;
}

bool same_path(std::string_view a, std::string_view b) {
  return components(a) == components(b);
}

std::vector<path> steam_library_folders(const std::optional<path>& steam_exe) {
  std::vector<path> out;
  if (!steam_exe || !steam_exe->has_parent_path()) return out;
  const path steam = steam_exe->parent_path();
  // Steam's own folder goes in first, and since duplicates keep their first entry it stays at the
  // front.
  out.push_back(steam);
  for (const path& file :
       {steam / "steamapps" / "libraryfolders.vdf", steam / "config" / "libraryfolders.vdf"}) {
    auto lines = read_vdf_file(file);
    if (!lines) continue;
    for (const auto& s : *lines) {
      // Accepts both "path" "/games" and "1" "/games". A line with only "0", which opens a block,
      // fails the size test; a numeric key with a number as its value passes here and is dropped
      // below for lacking the leading slash.
      if (s.size() < 2 || !(s[0] == "path" || all_ascii_digits(s[0]))) continue;
      std::string value = replace_doubled_backslashes(s[1]);
      // A library is an absolute POSIX path; anything else is ignored, and so
      // is a NUL, which would cut the path short in every system call.
      if (value.empty() || value.front() != '/' || value.find('\0') != std::string::npos) continue;
      out.emplace_back(std::move(value));
    }
  }
  std::vector<path> unique;
  for (auto& p : out) {
    // Compared by components, so "/a/b" and "/a//b/" are one library and the first spelling is
    // kept.
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const path& u) { return same_path(u.native(), p.native()); });
    if (!seen) unique.push_back(std::move(p));
  }
  return unique;
}

// Relies on the order of lines: an id line sets the current account, and a MostRecent of "1" after
// it returns that account. With ids A and B and the "1" under B the answer is B; without such a
// line it is A, the first id. No id at all gives nullopt.
std::optional<std::string> active_steam_account(const path& steam_exe) {
  if (!steam_exe.has_parent_path()) return std::nullopt;
  auto lines = read_vdf_file(steam_exe.parent_path() / "config" / "loginusers.vdf");
  if (!lines) return std::nullopt;
  std::optional<std::string> current, first;
  for (const auto& s : *lines) {
    if (!s.empty() && s[0].size() >= 17 && s[0].size() <= 19 && all_ascii_digits(s[0])) {
      current = s[0];
      if (!first) first = s[0];
    } else if (s.size() >= 2 && s[0] == "MostRecent" && s[1] == "1") {
      return current;
    }
  }
  return first;
}

}  // namespace game
