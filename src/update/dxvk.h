// The DXVK graphics fix: on PCs whose AMD driver offers the 32-bit Direct3D 9
// driver amdxn32.dll beside a Vulkan 1.4 (or later) driver, the game runs with
// DXVK's d3d9.dll, which the launcher places as bin/d3d9.dll in the game
// folder and removes again when the conditions no longer hold, when the
// player asks for -nodxvk, or for good (the marker dxvk-failed in the log
// folder) after the game closed right after starting with it.
//
// The library is embedded as one bzip2 stream; only a file whose SHA-256 is
// the embedded digest counts as ours, so a d3d9.dll the launcher did not place
// is never touched. Nothing here reports a failure: failures are logged and
// the launch goes on. Threads: the launch task's worker and the game
// monitor's thread; no state, no locks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "util/error.h"

namespace update {

inline constexpr std::string_view DXVK_TARGET = "bin/d3d9.dll";
inline constexpr std::string_view DXVK_FAILED_MARKER = "dxvk-failed";
inline constexpr std::string_view NO_DXVK_OPTION = "-nodxvk";
inline constexpr std::string_view DISPLAY_ADAPTERS_KEY = "SYSTEM\\CurrentControlSet\\Control\\Video";
// More than any real d3d9.dll: a damaged stream cannot make the launcher
// allocate without bound.
inline constexpr size_t DXVK_LIBRARY_MAX_BYTES = 64 * 1024 * 1024;

// Decides (launch options, marker, display adapters) and places or removes.
void apply_dxvk_fix(const std::filesystem::path& game_folder, std::string_view launch_options);
void set_dxvk_installed(const std::filesystem::path& game_folder, bool install);
// True when the embedded library was in place: it is removed and the marker written.
bool disable_dxvk_after_early_exit(const std::filesystem::path& game_folder);
std::optional<std::filesystem::path> dxvk_failed_marker_path();
// A registry value as a list of paths (REG_MULTI_SZ split at its NULs; a
// string value gives one; anything else none).
std::vector<std::string> read_registry_strings(const platform::RegistryKey& key, std::string_view name);

// The parts of the decision, for the launch preparation's tests.
bool launch_options_disable_dxvk(std::string_view launch_options);
bool display_adapter_wants_dxvk();
// Whether a Vulkan driver manifest's ICD.api_version is 1.4 or later.
bool vulkan_manifest_qualifies(const std::filesystem::path& manifest);

// The embedded library: its digest (64 lower-case hex digits) and its bytes.
std::string_view embedded_dxvk_sha256();
util::Result<std::string> decompress_embedded_dxvk();
// Decompresses one whole bzip2 stream (at most `max_bytes` out).
util::Result<std::string> bzip2_decompress(std::string_view stream, size_t max_bytes);

}  // namespace update
