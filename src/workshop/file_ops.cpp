#include "workshop/file_ops.h"

#include <system_error>

#include "platform/os_file.h"

namespace workshop {

namespace fs = std::filesystem;

util::Result<void> rename_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec)
    return util::fail(util::ErrorCode::io, platform::os_error_text(ec), from.string() + " -> " + to.string());
  return {};
}

util::Result<void> remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return util::fail(util::ErrorCode::io, platform::os_error_text(ec), p.string());
  return {};
}

}  // namespace workshop
