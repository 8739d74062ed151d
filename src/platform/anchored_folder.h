// A folder below a root the launcher trusts (the game folder), reached one
// part at a time without following a link in any part below the root, and
// held open while the launcher writes there: a link inside the root can never
// send a write elsewhere, not even one planted after the folder was opened.
// POSIX: an openat walk with O_DIRECTORY | O_NOFOLLOW (missing parts made with
// mkdirat), and every later call goes through the opened folder
// (/proc/self/fd/<fd>/<name>). Windows: each part is opened without following
// a reparse point, refused when it is one, and held open without delete
// sharing, so that it cannot be renamed or replaced while held. One thread at
// a time per object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace platform {

class AnchoredFolder {
 public:
  // Opens root/parts[0]/parts[1]/...; `create` makes the missing parts. A part
  // that is a link or no folder answers ErrorCode::refused; a missing one
  // without `create`, ErrorCode::not_found; other failures ErrorCode::io. The
  // detail names the part and the system's reason.
  static util::Result<AnchoredFolder> open(const std::filesystem::path& root,
                                           const std::vector<std::string>& parts, bool create);

  AnchoredFolder(AnchoredFolder&& other) noexcept;
  AnchoredFolder& operator=(AnchoredFolder&& other) noexcept;
  AnchoredFolder(const AnchoredFolder&) = delete;
  AnchoredFolder& operator=(const AnchoredFolder&) = delete;
  ~AnchoredFolder();

  // A path naming `name` inside the opened folder, for the path-based file
  // calls; it reaches the opened folder itself while this object lives.
  std::filesystem::path entry(const std::string& name) const;

 private:
  AnchoredFolder() = default;
  void release() noexcept;
  std::filesystem::path path_;       // the folder through which entries are named
  std::vector<std::intptr_t> held_;  // descriptors (Windows: handles) held open, innermost last
};

}  // namespace platform
