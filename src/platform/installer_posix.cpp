#include "platform/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {
namespace {

std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp == '/') return tmp;
  return "/tmp";
}

std::string random_hex(size_t bytes) {
  std::string out;
  util::hex_lower(util::random_bytes(bytes), out);
  return out;
}

}  // namespace

util::Result<std::filesystem::path> make_private_folder(std::string_view prefix) {
  std::string folder_template = (temp_root() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(folder_template.data()) == nullptr)
    return util::fail(util::ErrorCode::io, "a private folder could not be made",
                      "mkdtemp " + folder_template + ": " + std::strerror(errno));
  return std::filesystem::path(folder_template);
}

util::Result<std::filesystem::path> stage_installer(std::string_view bytes, std::string_view prefix,
                                                    std::string_view extension) {
  using util::ErrorCode;
  auto made = make_private_folder(prefix);
  if (!made) return util::fail(ErrorCode::io, "the update package could not be written", made.error().detail);
  const std::filesystem::path folder = *made;
  const std::filesystem::path file = folder / (std::string(prefix) + random_hex(8) + std::string(extension));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) {
    int err = errno;
    ::rmdir(folder.c_str());
    return util::fail(ErrorCode::io, "the update package could not be written",
                      "open " + file.string() + ": " + std::strerror(err));
  }
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    remove_staged_installer(file);
    return util::fail(ErrorCode::io, "the update package could not be written",
                      "write " + file.string() + ": " + std::strerror(err));
  }
  return file;
}

void remove_staged_installer(const std::filesystem::path& package) {
  std::error_code ec;
  std::filesystem::remove(package, ec);
  std::filesystem::remove(package.parent_path(), ec);
}

util::Result<void> run_installer(const InstallerRun& run) {
  if (run.runner.empty())
    return util::fail(util::ErrorCode::unavailable, "this build cannot run the Windows installer",
                      "no installer runner was configured for this build");
  std::vector<std::string> args;
  args.push_back(run.package.string());
  args.insert(args.end(), run.args.begin(), run.args.end());
  auto pid = spawn_detached(run.runner, args);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace platform
