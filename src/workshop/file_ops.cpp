/*
 * Thin wrappers over the platform's rename and delete that pass errors on unchanged, except
 * not_found on a deletion, which becomes success.
 */
#include "workshop/file_ops.h"

#include "platform/file_use.h"

namespace workshop {

namespace fs = std::filesystem;

util::Result<void> rename_entry(const fs::path& from, const fs::path& to) {
  return platform::rename_file(from, to);
}

util::Result<void> remove_entry(const fs::path& p) {
  auto removed = platform::remove_file(p);
  if (!removed && removed.error().code == util::ErrorCode::not_found) return {};
  return removed;
}

}  // namespace workshop
