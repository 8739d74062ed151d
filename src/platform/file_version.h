// File version information of Windows executables (GetFileVersionInfoSizeW,
// GetFileVersionInfoW, VerQueryValueW "\\"): the VS_VERSIONINFO resource of
// a PE file and the VS_FIXEDFILEINFO at its root. Our own PE reader, portable:
// every offset and size read from the file is checked against the file and
// the section that holds it, so any file (ELF, truncated, hostile) only
// answers "no version". Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The size of the version resource of the PE file `path`; 0 when it has none
// or is no PE file.
uint32_t file_version_info_size(const std::filesystem::path& path);

// The version resource (`size` bytes, zero-filled past its end); none when
// it cannot be read.
std::optional<std::string> file_version_info(const std::filesystem::path& path, uint32_t size);

// The root value of a version resource: the bytes of its VS_FIXEDFILEINFO
// (as many as its header declares, within the block); none when the block is
// not a VS_VERSIONINFO.
std::optional<std::span<const uint8_t>> version_root_value(std::string_view block);

}  // namespace platform
