/*
 * Replaces whole files through a temporary beside the target, reads whole files, and clears away
 * temporaries left behind. The three writing functions share replace_contents, which reports a
 * failure as a WriteFault, and each turns that into its own kind of error. The temporary's name is
 * the link between writing and cleaning up: replace_contents builds it and is_temp_name_of
 * recognises it, so the two must change together.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fd_posix.h"
#include "platform/os_file.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {

using util::Error;
using util::fail;
using util::Result;

namespace {

std::string reason(int err) {
  return std::strerror(err);
}

// The message names the step, the path and the reason; the detail is the reason alone. The errno
// value comes in as an argument because building these strings may change errno itself.
std::unexpected<Error> io_error(const char* what, const std::filesystem::path& p, int err) {
  return fail(util::ErrorCode::io, std::string(what) + " " + p.string() + ": " + reason(err), reason(err));
}

using posix::Fd;
using posix::write_all;

constexpr std::string_view kTempInfix = ".tmp-";
// Must stay twice the byte count given to random_bytes in replace_contents, or leftovers are no
// longer recognised.
constexpr size_t kTempDigits = 16;  // hex of 8 random bytes

// For the target "a.txt" the prefix is 1 + 5 + 5 = 11 characters, so only names of exactly 27 can
// match. The length is compared first, which keeps name[0] and the substr calls within range.
bool is_temp_name_of(std::string_view name, std::string_view target_name) {
  const size_t prefix = 1 + target_name.size() + kTempInfix.size();
  if (name.size() != prefix + kTempDigits || name[0] != '.' ||
      name.substr(1, target_name.size()) != target_name ||
      name.substr(1 + target_name.size(), kTempInfix.size()) != kTempInfix)
    return false;
  for (char c : name.substr(prefix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

size_t remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age) {
  const std::string target_name = target.filename().native();
  if (target_name.empty()) return 0;
  std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent path; its temporaries are in the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  size_t removed = 0;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (!is_temp_name_of(path.filename().native(), target_name)) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link that bears a temporary's name is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // With a min_age of 60 s, a file 59.5 s old stays and one of exactly 60 s goes. A modification
    // time in the future gives a negative age, which a min_age of zero or more keeps.
    if (now - modified < min_age) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Where replacing a file failed: the step, the path it was about and errno.
struct WriteFault {
  const char* what;
  std::filesystem::path where;
  int err;
};

// Writes `bytes` beside `target` (".<name>.tmp-<16 hex digits>"), flushes it
// and renames it over the target, keeping the mode of a regular target (a
// private file stays private), or, for a private write, with mode 0600.
std::optional<WriteFault> replace_contents(const std::filesystem::path& target, std::string_view bytes,
                                           bool private_file = false) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // Appended piece by piece: GCC 12 misreads `"." + name + ...` as an
  // overlapping copy (-Wrestrict) in optimised builds.
  std::string name;
  name.push_back('.');
  name.append(target.filename().native());
  name.append(kTempInfix);
  // The random part gives writers racing on one target separate temporaries.
  util::hex_lower(util::random_bytes(8), name);
  std::filesystem::path temp = folder / name;

  Fd out;
  // O_EXCL fails on a name that already exists, even a link, so no other file is opened and
  // overwritten.
  out.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666);
  if (out.fd < 0) return WriteFault{"cannot create", temp, errno};

  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  auto abandon = [&](const char* what, int err) {
    ::close(out.fd);
    // The number may be reused once closed, so out must not keep it.
    out.fd = -1;
    ::unlink(temp.c_str());
    return WriteFault{what, temp, err};
  };

  struct stat st {};
  if (private_file) {
    // The umask may only have taken bits away; it never widens 0600.
    if (::fchmod(out.fd, 0600) != 0) return abandon("cannot set the mode of", errno);
  } else if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Unlike the mode given to open, fchmod ignores the umask: a target of mode 0640 gives 0640
    // again. Without a target the file keeps 0666 less the umask, such as 0644 under 022.
    if (::fchmod(out.fd, st.st_mode & 07777) != 0) return abandon("cannot set the mode of", errno);
  }
  if (!write_all(out.fd, bytes)) return abandon("cannot write", errno);
  // Flushed before the rename, or a crash could leave the target's name on incomplete contents.
  if (::fsync(out.fd) != 0) return abandon("cannot flush", errno);
  int fd = out.fd;
  // Given up before the close, since a descriptor must not be closed twice even when close reports
  // an error. Such an error can be a late write failure, so the target is not replaced after it.
  out.fd = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return WriteFault{"cannot close", temp, err};
  }
  // Both names are in one folder and so on one file system, which rename needs to swap the file in
  // a single step.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return WriteFault{"cannot replace", target, err};
  }
  // The rename is durable only once the folder is flushed. The target is
  // already replaced at this point, so a failure here is not reported.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // A path such as "maps/" has no file name to build the temporary's name from.
  if (target.filename().empty())
    return fail(util::ErrorCode::invalid, "cannot write " + target.string() + ": not a file name");
  if (auto fault = replace_contents(target, bytes, false))
    return io_error(fault->what, fault->where, fault->err);
  return {};
}

Result<void> write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  if (target.filename().empty())
    return fail(util::ErrorCode::invalid, "cannot write " + target.string() + ": not a file name");
  if (auto fault = replace_contents(target, bytes, true))
    return io_error(fault->what, fault->where, fault->err);
  return {};
}

// Same steps as write_file_atomic, but the error text comes from os_error_text and names neither
// the step nor the path.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes) {
  if (target.filename().empty())
    return fail(util::ErrorCode::invalid, os_error_text(EISDIR), std::strerror(EISDIR));
  if (auto fault = replace_contents(target, bytes, false))
    return fail(util::ErrorCode::io, os_error_text(fault->err), std::strerror(fault->err));
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return io_error("cannot open", path, errno);
  std::string text;
  char buf[65536];
  // Reads until read() answers 0 instead of asking for the size first, so a file that grows
  // meanwhile is still read to its end. An empty file gives an empty string, not an error.
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return io_error("cannot read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace platform
