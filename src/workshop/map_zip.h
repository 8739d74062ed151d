// The zip step of the map extraction: the archive's safety and size rules,
// decided from its central directory before anything is decompressed, then
// the one map entry streamed to the extracted file. Internal to the module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"
#include "workshop/workshop.h"

namespace workshop {

// The map name of the archive's map entry (or none), its data at `extracted`
// with its hash.
util::Result<ExtractedMap> extract_zip_map(const std::filesystem::path& archive,
                                           const std::filesystem::path& extracted, uint64_t max_bytes);

}  // namespace workshop
