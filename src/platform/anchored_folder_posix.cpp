/*
 * Walks from the root to the innermost folder holding one descriptor between steps: each part is
 * opened relative to the folder reached so far, which is then closed. The finished object owns
 * that last descriptor and names entries through it. A walk that fails halfway closes what it
 * holds when the half-built object is destroyed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/anchored_folder.h"

namespace platform {
namespace {

std::unexpected<util::Error> part_fail(int err, const std::string& part) {
  // ELOOP: O_NOFOLLOW met a link; ENOTDIR: a file where a folder goes.
  const auto code = err == ELOOP || err == ENOTDIR ? util::ErrorCode::refused
                    : err == ENOENT                ? util::ErrorCode::not_found
                                                   : util::ErrorCode::io;
  return util::fail(code, "The folder could not be opened.", part + ": " + std::strerror(err));
}

}  // namespace

util::Result<AnchoredFolder> AnchoredFolder::open(const std::filesystem::path& root,
                                                  const std::vector<std::string>& parts, bool create) {
  AnchoredFolder folder;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return part_fail(errno, root.string());
  folder.held_.push_back(fd);
  for (const auto& part : parts) {
    // Each part must be a single name: ".." or a slash would take more than one step down, and
    // c_str() would cut a name short at an inner NUL.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return util::fail(util::ErrorCode::invalid, "The folder could not be opened.",
                        "not a folder name: " + part);
    // EEXIST also covers a link or a file of that name; the openat below refuses those.
    if (create && ::mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) return part_fail(errno, part);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return part_fail(errno, part);
    // Only the innermost is needed: the kernel keeps the folder itself.
    ::close(std::exchange(folder.held_.back(), next));
    fd = next;
  }
  // Names the folder only while held_ keeps this descriptor open; a move hands both over together.
  folder.path_ = "/proc/self/fd/" + std::to_string(fd);
  return folder;
}

void AnchoredFolder::release() noexcept {
  for (auto fd : held_) ::close(static_cast<int>(fd));
  held_.clear();
}

std::filesystem::path AnchoredFolder::entry(const std::string& name) const {
  return path_ / name;
}

}  // namespace platform
