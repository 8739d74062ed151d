// File-descriptor helpers shared by the POSIX file facilities (not part of the
// platform interface: only *_posix.cpp files include this).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform::posix {

// Closes on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `bytes`, resuming after interruptions; false with errno set
// on a failed write.
inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes `dir` (mode 0700) when it is missing and checks that it is a folder
// of this user that nobody else may enter: a place in a shared folder such as
// /tmp that another user made first is theirs, not ours. Answers 0, or an
// errno (EACCES when the folder is not ours or not private) with `why` saying
// what was found.
inline int make_private_folder(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = dir + " cannot be made";
    return errno;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    why = dir + " cannot be looked at";
    return errno;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = dir + (S_ISDIR(st.st_mode) ? " is a folder" : " is not a folder") + " of user " +
          std::to_string(st.st_uid) + " with mode " + mode + ", not a private folder of user " +
          std::to_string(::geteuid());
    return EACCES;
  }
  return 0;
}

}  // namespace platform::posix
