/*
 * Answers the folder, environment and program questions from the process environment, one XDG text
 * file, /proc/self/exe and uname. Public functions take the single mutex and then call the helpers
 * in the unnamed namespace, which expect it to be held and never lock. std::mutex is not
 * recursive, so calling a locking public function while the lock is held would deadlock. Values
 * leave the lock as copies, so callers keep no pointer into the environment.
 */
#include "platform/paths.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

extern char** environ;

namespace platform {

namespace {

// A function-local static is built on first use, and thread-safely, so a lookup made during
// another file's static initialisation still finds a working mutex.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// A NUL would end the C string early, so a name such as "A\0B" would quietly reach the variable A
// instead.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The caller holds env_mutex. The text is copied before returning because a later setenv may
// invalidate the pointer getenv gives.
std::optional<std::string> get_env_locked(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// An environment variable usable as a base folder: set and absolute.
std::optional<std::filesystem::path> absolute_env(std::string_view name) {
  auto v = get_env_locked(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return std::filesystem::path(*v);
}

// The variable wins, then HOME, both held to the same absolute-path test. With XDG_DATA_HOME unset
// or "data" and HOME=/home/u, the answer for ".local/share" is /home/u/.local/share.
std::optional<std::filesystem::path> xdg_dir(std::string_view var, const char* home_relative) {
  if (auto dir = absolute_env(var)) return dir;
  if (auto home = absolute_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

// One line of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads". The file is
// shell syntax, but xdg-user-dirs only ever writes this quoted form, with a
// backslash escaping the next character; anything else is ignored.
std::optional<std::string> parse_download_line(std::string_view line,
                                               const std::optional<std::filesystem::path>& home) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  line.remove_prefix(i);
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  std::string value;
  bool closed = false;
  for (size_t k = 0; k < line.size(); ++k) {
    char c = line[k];
    // The escaped character is taken literally, so \" does not close the value. A backslash at the
    // very end has nothing to escape; it is kept, but the line is then unclosed and refused below.
    if (c == '\\' && k + 1 < line.size()) {
      value.push_back(line[++k]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      value.push_back(c);
    }
  }
  if (!closed) return std::nullopt;
  // The slash is part of the test so that "$HOMEX/a" is not taken for the home folder. Dropping
  // the 5 characters of "$HOME" turns "$HOME/Downloads" into /home/u/Downloads when home is
  // /home/u.
  if (value == "$HOME" || value.starts_with("$HOME/")) {
    if (!home) return std::nullopt;
    return home->string() + value.substr(5);
  }
  if (!value.empty() && value[0] == '/') return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  std::lock_guard lock(env_mutex());
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> local_app_data_dir() {
  std::lock_guard lock(env_mutex());
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> downloads_dir() {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> home;
  {
    // Both values are read under one lock, so set_env cannot change one between them. The scope
    // ends before the file is read, which keeps disk waits out of the lock.
    std::lock_guard lock(env_mutex());
    config = xdg_dir("XDG_CONFIG_HOME", ".config");
    home = absolute_env("HOME");
  }
  std::optional<std::string> found;
  if (config) {
    // A missing file leaves the stream failed, so the loop body never runs and the default under
    // home is used.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    // Sourced as shell: a later assignment wins.
    while (std::getline(in, line)) {
      if (auto v = parse_download_line(line, home)) found = std::move(v);
    }
  }
  if (found) return std::filesystem::path(*found);
  if (home) return *home / "Downloads";
  return std::nullopt;
}

std::optional<std::string> get_env(std::string_view name) {
  std::lock_guard lock(env_mutex());
  return get_env_locked(name);
}

void set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return;
  std::lock_guard lock(env_mutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::vector<std::string> environment_entries() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  // environ can be null, for instance after clearenv(), and then the list is empty.
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::optional<std::string> appdata_env_raw() {
  return get_env("APPDATA");
}

std::optional<std::string> appdata_env() {
  // No lock is held here: each of the two calls takes and releases the mutex itself.
  if (auto v = appdata_env_raw(); v && !v->empty()) return v;
  if (auto dir = roaming_app_data_dir()) return dir->string();
  return std::nullopt;
}

util::Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, so it can be returned as a Result.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::fail("cannot read /proc/self/exe: " + ec.message());
  return p;
}

std::string os_word() {
  return "linux";
}

std::string arch_word() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace platform
