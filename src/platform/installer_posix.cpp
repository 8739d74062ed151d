// The folder by mkdtemp (mode 0700), and the installer runner in place of
// the Windows installer.
#include "platform/installer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace platform {
namespace {

// Takes TMPDIR only when it is an absolute path; unset, empty or relative values give /tmp, so the
// result never depends on the working directory.
std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp == '/') return tmp;
  return "/tmp";
}

}  // namespace

util::Result<std::filesystem::path> make_private_folder(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a mutable string that ends in
  // them: /tmp/pkgXXXXXX may become /tmp/pkga1B2c3.
  std::string folder_template = (temp_root() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(folder_template.data()) == nullptr)
    return util::fail(util::ErrorCode::io, "a private folder could not be made",
                      "mkdtemp " + folder_template + ": " + std::strerror(errno));
  return std::filesystem::path(folder_template);
}

util::Result<void> run_installer(const InstallerRun& run) {
  if (run.runner.empty())
    return util::fail(util::ErrorCode::unavailable, "this build cannot run the Windows installer",
                      "no installer runner was configured for this build");
  std::vector<std::string> args;
  // The runner gets the package path as its first argument, then the install mode's arguments in
  // their order.
  args.push_back(run.package.string());
  args.insert(args.end(), run.args.begin(), run.args.end());
  auto pid = spawn_detached(run.runner, args);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

}  // namespace platform
