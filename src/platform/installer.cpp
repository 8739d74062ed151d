// The parts of installer.h that do not depend on the system: the package is
// written into a new private folder through PrivateFile (new, owner only).
#include "platform/installer.h"

#include "platform/private_file.h"
#include "util/hex.h"
#include "util/random.h"

namespace platform {

util::Result<std::filesystem::path> stage_installer(std::string_view bytes, std::string_view prefix,
                                                    std::string_view extension) {
  using util::ErrorCode;
  auto made = make_private_folder(prefix);
  if (!made) return util::fail(ErrorCode::io, "the update package could not be written", made.error().detail);
  std::string name(prefix);
  util::hex_lower(util::random_bytes(8), name);
  name += extension;
  const std::filesystem::path file = *made / name;
  auto written = [&]() -> util::Result<void> {
    auto out = MAVREN_TRY(PrivateFile::create_new(file));
    MAVREN_TRY(out.write_at(0, bytes));
    return out.flush();
  }();
  if (!written) {
    remove_staged_installer(file);
    return util::fail(ErrorCode::io, "the update package could not be written",
                      "write " + file.string() + ": " + written.error().message);
  }
  return file;
}

void remove_staged_installer(const std::filesystem::path& package) {
  std::error_code ec;
  std::filesystem::remove(package, ec);
  std::filesystem::remove(package.parent_path(), ec);
}

}  // namespace platform
