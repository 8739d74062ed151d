/*
 * Prepares a throwaway user under a temporary home and reads back what was opened on that user's
 * behalf. make_user_folders creates the folders and the recording programs, and user_environment
 * returns the variables that point a process at them without changing the caller's own. Programs
 * started through that PATH append to one shared log, which recorded_openings parses. The folders
 * must be made before a process runs with the environment.
 */
#include "support/temp_user.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/atomic_file.h"

namespace testsupport {
namespace {

constexpr const char* kIdentifier = "com.mavrencsgo.launcher";

std::filesystem::path opened_log(const std::filesystem::path& home) {
  return home / "opened.log";
}

}  // namespace

void make_user_folders(const std::filesystem::path& home) {
  for (const char* sub : {"run", "bin", ".config", ".local/share", ".cache"})
    std::filesystem::create_directories(home / sub);
  ::chmod((home / "run").c_str(), 0700);
  // All three programs share one log, so the order of calls is kept across them; the first
  // recorded field, the script's own path, tells them apart.
  for (const char* prog : {"xdg-open", "dbus-send", "gio"})
    write_recording_program(home / "bin" / prog, opened_log(home));
}

EnvChanges user_environment(const std::filesystem::path& home,
                            const std::optional<std::filesystem::path>& appdata) {
  EnvChanges env;
  // These entries are present with no value, which asks for the variable to be unset; leaving them
  // out of the map would not say so.
  for (const char* name : {"APPDATA", "MAVREN_REGISTRY_DIR", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                           "XDG_DOWNLOAD_DIR", "XDG_STATE_HOME", "ProgramFiles(x86)", "ProgramFiles"})
    env[name] = std::nullopt;
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / ".config").string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_CACHE_HOME"] = (home / ".cache").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  // No APPDATA unless asked: without a software-render marker the draw
  // watchdog never restarts the launcher under a test.
  if (appdata) env["APPDATA"] = appdata->string();
  const char* path = std::getenv("PATH");
  // The recording programs come first so they are found before the machine's real ones, while the
  // rest of PATH still supplies the other tools.
  env["PATH"] = (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
  return env;
}

std::filesystem::path roaming_dir_of(const std::filesystem::path& home) {
  return home / ".config" / kIdentifier;
}
std::filesystem::path log_dir_of(const std::filesystem::path& home) {
  return home / ".local/share" / kIdentifier / "logs";
}
std::filesystem::path registry_dir_of(const std::filesystem::path& home) {
  return home / ".config" / "mavren-registry";
}

void write_roaming_file(const std::filesystem::path& home, const std::string& rel, const std::string& bytes) {
  // `rel` may name subfolders, so it is the target's parent that gets created, not just the
  // roaming folder.
  auto target = roaming_dir_of(home) / rel;
  std::filesystem::create_directories(target.parent_path());
  if (!platform::write_file_atomic(target, bytes))
    throw std::runtime_error("could not write " + target.string());
}

void write_recording_program(const std::filesystem::path& path, const std::filesystem::path& log) {
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      // One line, written with one append, so a reader never sees half of it.
      << "line=''\n"
      << "for a in \"$0\" \"$@\"; do line=\"$line$(printf '%s\\037' \"$a\")\"; done\n"
      << "printf '%s\\n' \"$line\" >> '" << log.string() << "'\n"
      << "exit 0\n";
  // Closed before the mode changes so the script is complete on disk, and because Linux refuses to
  // execute a file still open for writing.
  out.close();
  ::chmod(path.c_str(), 0755);
}

std::vector<std::vector<std::string>> recorded_openings(const std::filesystem::path& home) {
  // Stays empty when there is no log, that is, when nothing was opened yet.
  std::vector<std::vector<std::string>> out;
  std::ifstream in(opened_log(home));
  std::string line;
  while (std::getline(in, line)) {
    // A line the program is still writing has no line feed yet.
    if (in.eof()) break;
    // Each argument ends with a unit separator (\037).
    std::vector<std::string> argv;
    // The separator ends an argument rather than standing between two, so an empty argument
    // survives and no extra one appears: "gio\037\037" gives "gio" and "".
    std::istringstream fields(line);
    std::string arg;
    while (std::getline(fields, arg, '\037')) argv.push_back(arg);
    out.push_back(std::move(argv));
  }
  return out;
}

}  // namespace testsupport
