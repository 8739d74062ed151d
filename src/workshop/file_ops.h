// The renames and deletions of map files. Internal to the workshop module:
// one place for the file calls whose refusals (a file the running game holds)
// the callers turn into their sentences.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace workshop {

// Renames, replacing an existing destination.
util::Result<void> rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file, or a link as a link; a missing entry is no error.
util::Result<void> remove_entry(const std::filesystem::path& p);

}  // namespace workshop
