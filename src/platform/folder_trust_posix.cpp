/*
 * Resolves a path and walks from it up to the root, stopping at the first place whose owner or
 * mode bits let another user make changes. Group write is looked into further through the user and
 * group databases, because many systems give each user a group of their own. Lookups that fail are
 * reported as a reason, except for an item that does not exist.
 */
#include "platform/folder_trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Read from the files with the reentrant calls: any thread may ask.
bool own_private_group(gid_t gid) {
  const uid_t self = ::geteuid();
  if (gid != ::getegid()) return false;
  char buf[16384];
  std::string name;
  {
    passwd pw{}, *found = nullptr;
    if (::getpwuid_r(self, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    // Copied out because pw_name points into buf, which the group lookup below reuses.
    name = pw.pw_name;
  }
  {
    group gr{}, *found = nullptr;
    if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    // The list may be empty or name the user; any other name makes the group shared.
    for (char** m = gr.gr_mem; m && *m; ++m)
      if (name != *m) return false;
  }
  // Nobody else has it as their primary group.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen("/etc/passwd", "re"), &std::fclose);
  if (!file) return false;
  passwd pw{}, *entry = nullptr;
  while (::fgetpwent_r(file.get(), &pw, buf, sizeof buf, &entry) == 0 && entry != nullptr)
    if (entry->pw_gid == gid && entry->pw_uid != self) return false;
  return true;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What lets another user change `path` (itself, or as an ancestor).
std::optional<std::string> check_one(const std::string& path, bool ancestor) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + " cannot be looked at: " + std::strerror(errno);
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return path + " belongs to user " + std::to_string(st.st_uid);
  // Ownership was tested first, so a sticky folder of a third user is still reported. /tmp, root's
  // with mode 1777, passes here before the write tests.
  const bool sticky_folder = ancestor && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (sticky_folder) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0)
    return path + " is writable by every user (mode " + octal(st.st_mode) + ")";
  if ((st.st_mode & S_IWGRP) != 0 && !own_private_group(st.st_gid))
    return path + " is writable by group " + std::to_string(st.st_gid) + " (mode " + octal(st.st_mode) + ")";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> others_can_change(const std::filesystem::path& item) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(item.c_str(), nullptr), &std::free);
  if (!real) {
    if (errno == ENOENT) return std::nullopt;
    return item.string() + " cannot be resolved: " + std::strerror(errno);
  }
  std::string path = real.get();
  // Only the first round has ancestor false, so an item that is itself a sticky folder gets no
  // exemption.
  for (bool ancestor = false;; ancestor = true) {
    if (auto why = check_one(path, ancestor)) return why;
    if (path == "/") return std::nullopt;
    const auto slash = path.find_last_of('/');
    // "/home/u/f" becomes "/home/u", "/home", then "/". The resolved path is absolute, so a slash
    // is always found.
    path = slash == 0 ? std::string("/") : path.substr(0, slash);
  }
}

}  // namespace platform
