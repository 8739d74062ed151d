/*
 * Decides before a launch whether the game folder gets the embedded d3d9.dll, then places or
 * removes it. apply_dxvk_fix asks the launch options, the failure marker and the display adapters
 * in that order and gives the answer to set_dxvk_installed, which compares the target's SHA-256
 * with the embedded digest before it changes anything. disable_dxvk_after_early_exit closes the
 * circle: it removes the library and leaves the marker, which turns later decisions to "off". What
 * is remembered between launches lies in files alone.
 */
#include "update/dxvk.h"

#include <bzlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "logs/logs.h"
#include "platform/file_use.h"
#include "platform/os_file.h"
#include "platform/stream_file.h"
#include "update/dxvk_library.h"
#include "update/game_files.h"
#include "util/json.h"
#include "util/utf8.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view AMD_D3D9_DRIVER = "amdxn32.dll";
// A Vulkan driver manifest is a few hundred bytes; a larger file is not one.
constexpr uint64_t VULKAN_MANIFEST_MAX_BYTES = 1024 * 1024;

// Follows links, and a missing item sets an error too. So a broken link, a missing file and a path
// that cannot be reached all count as no item.
bool has_item(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first, which keeps std::equal from reading past the end of b. Only A to
  // Z are folded, independent of the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// A driver entry is a Windows path: "/" and "\" both separate.
bool d3d9_entry_passes(std::string_view entry) {
  std::string_view trimmed = entry;
  while (!trimmed.empty() && is_separator(trimmed.back())) trimmed.remove_suffix(1);
  const size_t cut = trimmed.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  // An entry that names the driver itself passes without a look at the disk. Otherwise the driver
  // is sought beside it: "C:\a\other.dll" has its last separator at 4, so "C:\a\amdxn32.dll" is
  // checked.
  if (ascii_iequals(last, AMD_D3D9_DRIVER)) return true;
  std::string sibling(cut == std::string_view::npos ? std::string_view() : trimmed.substr(0, cut + 1));
  sibling += AMD_D3D9_DRIVER;
  return has_item(fs::path(sibling));
}

// A decimal u32 with an optional leading "+", after white space is trimmed.
std::optional<uint32_t> read_version_part(std::string_view part) {
  std::string text = util::trim_unicode_white_space(part);
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars would stop quietly at the first non-digit, so "4x" is refused here. A number too
  // large for 32 bits, such as 4294967296, fails in the conversion below; " +4 " gives 4.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool adapter_passes(const platform::RegistryKey& adapter) {
  const auto d3d9 = read_registry_strings(adapter, "UserModeDriverNameWow");
  // none_of is true for an empty list, so an adapter without this value fails here. The two lists
  // are not paired: any Direct3D entry and any Vulkan entry of the same adapter will do.
  if (std::none_of(d3d9.begin(), d3d9.end(), d3d9_entry_passes)) return false;
  const auto vulkan = read_registry_strings(adapter, "VulkanDriverNameWow");
  return std::any_of(vulkan.begin(), vulkan.end(),
                     [](const std::string& entry) { return vulkan_manifest_qualifies(fs::path(entry)); });
}

fs::path dxvk_target(const fs::path& game_folder) {
  return game_folder / fs::path(std::string(DXVK_TARGET));
}

// Why an item at the target gave no digest, or nothing when there is none.
// Such an item (unreadable, no regular file, a broken link) is the player's:
// only a target that is not there at all may be written.
std::optional<std::string> item_in_the_way(const fs::path& target) {
  std::error_code ec;
  // Does not follow links, so a broken link is seen as an item in the way and not as a free place.
  const auto status = fs::symlink_status(target, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  std::string why = ec ? ec.message() : "it is no regular file";
  if (!ec && (status.type() == fs::file_type::regular || status.type() == fs::file_type::symlink)) {
    // Opened only to learn the system's reason for the log. If opening works now, the earlier read
    // still gave no digest, hence the general wording.
    auto opened = platform::StreamFile::open_read(target);
    why = opened ? "it could not be read" : opened.error().message;
  }
  return fmt::format("{} is there but cannot be read, so it stays as it is ({})", DXVK_TARGET, why);
}

}  // namespace

// Compares whole words between white space, ignoring ASCII case. In "-novid -NODXVK" the space at
// 6 ends the first word, start becomes 7, and the piece from 7 to 14 matches; "-nodxvk2" does not.
bool launch_options_disable_dxvk(std::string_view launch_options) {
  size_t pos = 0;
  size_t start = 0;
  auto piece_is_option = [&](size_t end) {
    return end > start && ascii_iequals(launch_options.substr(start, end - start), NO_DXVK_OPTION);
  };
  while (pos < launch_options.size()) {
    // next_code_point moves pos past the character, so its start is kept: white space of several
    // bytes must not become part of the word before it.
    const size_t at = pos;
    if (util::is_unicode_white_space(util::next_code_point(launch_options, pos))) {
      if (piece_is_option(at)) return true;
      start = pos;
    }
  }
  return piece_is_option(launch_options.size());
}

bool vulkan_manifest_qualifies(const fs::path& manifest) {
  auto bytes = platform::read_regular_file(manifest, VULKAN_MANIFEST_MAX_BYTES);
  if (!bytes) return false;
  std::string_view text = *bytes;
  // A UTF-8 byte order mark is no part of the JSON text, so it is cut off before the strict parse.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_object()) return false;
  auto icd = json->find("ICD");
  if (icd == json->end() || !icd->is_object()) return false;
  auto version = icd->find("api_version");
  if (version == icd->end() || !version->is_string()) return false;
  const std::string& v = version->get_ref<const std::string&>();
  const size_t dot = v.find('.');
  // Parts are compared as numbers, not as text: "1.4.303" gives 1 and 4 and passes, "1.10" passes
  // as well, "1.3.280" fails. A major part that cannot be read counts as 0, "2" passes without a
  // minor part, and "1" alone fails.
  const uint32_t major = read_version_part(std::string_view(v).substr(0, dot)).value_or(0);
  if (major >= 2) return true;
  if (major != 1 || dot == std::string::npos) return false;
  std::string_view rest = std::string_view(v).substr(dot + 1);
  auto minor = read_version_part(rest.substr(0, rest.find('.')));
  return minor && *minor >= 4;
}

std::vector<std::string> read_registry_strings(const platform::RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value) return {};
  switch (value->type) {
    case platform::RegType::Sz:
    case platform::RegType::ExpandSz:
      return {value->text};
    case platform::RegType::MultiSz: {
      // As the raw value: the strings each ended by a NUL, trailing NULs dropped, split at each NUL.
      std::string raw;
      for (const auto& s : value->multi) {
        raw += s;
        raw.push_back('\0');
      }
      while (!raw.empty() && raw.back() == '\0') raw.pop_back();
      std::vector<std::string> out;
      size_t start = 0;
      // Runs one step past the end so that the last string, which has lost its NUL, is stored too.
      // Empty strings in the middle stay: "a", "", "b" come back as three. A value with no text at
      // all gives one empty string.
      for (size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '\0') {
          out.push_back(raw.substr(start, i - start));
          start = i + 1;
        }
      }
      return out;
    }
    case platform::RegType::Dword:
      break;
  }
  return {};
}

bool display_adapter_wants_dxvk() {
  auto video = platform::RegistryKey::open(platform::Hive::LocalMachine, DISPLAY_ADAPTERS_KEY, false);
  if (!video) return false;
  auto names = video->subkey_names();
  if (!names) return false;
  for (const auto& name : *names) {
    // Each subkey stands for one adapter with its settings under "0000". One that cannot be opened
    // is skipped, and a single adapter that passes is enough.
    auto adapter = video->open_subkey(name + "\\0000", false);
    if (adapter && adapter_passes(*adapter)) return true;
  }
  return false;
}

std::optional<fs::path> dxvk_failed_marker_path() {
  auto folder = logs::log_folder();
  if (!folder) return std::nullopt;
  return *folder / std::string(DXVK_FAILED_MARKER);
}

void apply_dxvk_fix(const fs::path& game_folder, std::string_view launch_options) {
  bool on = false;
  // With the option set, neither the marker nor the registry is read. The call below is still made
  // with false, since that is what removes a copy placed by an earlier launch.
  if (!launch_options_disable_dxvk(launch_options)) {
    auto marker = dxvk_failed_marker_path();
    on = !(marker && has_item(*marker)) && display_adapter_wants_dxvk();
  }
  set_dxvk_installed(game_folder, on);
}

void set_dxvk_installed(const fs::path& game_folder, bool install) {
  const fs::path target = dxvk_target(game_folder);
  // The digest separates three cases: ours (keep or remove), another library (leave alone), and
  // none, which means either a free place or an item that cannot be read. Only the last needs
  // item_in_the_way, and only for an install.
  const auto digest = sha256_file(target);
  if (digest && *digest == embedded_dxvk_sha256()) {
    if (install) return;
    if (auto removed = platform::remove_file(target); removed)
      logs::info("removed DXVK");
    else
      logs::warn(fmt::format("DXVK could not be updated: {}", removed.error().message));
    return;
  }
  if (digest || !install) return;  // another library, or nothing to remove
  if (auto why = item_in_the_way(target)) {
    logs::warn(fmt::format("DXVK could not be updated: {}", *why));
    return;
  }
  // Unpacked only now, after every check that could make the work needless.
  auto library = decompress_embedded_dxvk();
  if (!library) {
    logs::warn(fmt::format("DXVK could not be updated: {}", library.error().message));
    return;
  }
  // Written beside the target and moved into place; bin is not created.
  if (auto written = platform::replace_file(target, *library); !written) {
    logs::warn(fmt::format("DXVK could not be updated: {}", written.error().message));
    return;
  }
  logs::info("installed DXVK in place of the AMD D3D9 driver");
}

bool disable_dxvk_after_early_exit(const fs::path& game_folder) {
  const auto digest = sha256_file(dxvk_target(game_folder));
  // Without our library in place the early exit had another cause, so no marker is written and
  // DXVK remains possible for later launches.
  if (!digest || *digest != embedded_dxvk_sha256()) return false;
  set_dxvk_installed(game_folder, false);
  // An empty file is enough, as apply_dxvk_fix asks only whether it exists. It is written even if
  // the removal failed, so the next launch tries the removal again.
  if (auto marker = dxvk_failed_marker_path()) (void)platform::replace_file(*marker, "");
  logs::warn("the game closed right after starting with DXVK, so DXVK stays off on this PC");
  return true;
}

std::string_view embedded_dxvk_sha256() {
  // The length is given outright, so the view does not depend on a closing NUL.
  return std::string_view(DXVK_LIBRARY_SHA256, 64);
}

util::Result<std::string> decompress_embedded_dxvk() {
  return bzip2_decompress(
      std::string_view(reinterpret_cast<const char*>(DXVK_LIBRARY_BZ2), DXVK_LIBRARY_BZ2_SIZE),
      DXVK_LIBRARY_MAX_BYTES);
}

util::Result<std::string> bzip2_decompress(std::string_view stream, size_t max_bytes) {
  // Zeroed because libbz2 takes null allocator pointers as a request for its default ones.
  bz_stream bz{};
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
    return util::fail(util::ErrorCode::failed, "the bzip2 decompressor could not start");
  // Set up only after the decompressor started, so each return from here on releases its memory
  // exactly once.
  struct End {
    bz_stream* s;
    ~End() { BZ2_bzDecompressEnd(s); }
  } end{&bz};
  std::string out;
  // Starts at four times the input, but at least 65536 bytes and at most max_bytes. A stream of
  // 100000 bytes starts with 400000 and doubles to 800000 if that fills up.
  out.resize(std::min<size_t>(max_bytes, std::max<size_t>(stream.size() * 4, 1 << 16)));
  bz.next_in = const_cast<char*>(stream.data());
  bz.avail_in = static_cast<unsigned>(std::min<size_t>(stream.size(), UINT32_MAX));
  size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= max_bytes)
        return util::fail(util::ErrorCode::too_large, "the bzip2 data decompresses to more than allowed");
      out.resize(std::min(max_bytes, out.size() * 2));
    }
    const size_t room = std::min<size_t>(out.size() - produced, UINT32_MAX);
    bz.next_out = out.data() + produced;
    bz.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&bz);
    // avail_out now holds the space left over, so the difference is what this call wrote.
    produced += room - bz.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_OK) {
      const char* what = rc == BZ_DATA_ERROR         ? "the bzip2 data is damaged"
                         : rc == BZ_DATA_ERROR_MAGIC ? "the data is not a bzip2 stream"
                         : rc == BZ_MEM_ERROR        ? "the bzip2 decompressor ran out of memory"
                                                     : "the bzip2 data could not be decompressed";
      return util::fail(util::ErrorCode::invalid, what);
    }
    // All input is used, there was room for more output, and the end mark has not come: the stream
    // is cut short. Without this check the loop would go on calling with nothing to read.
    if (bz.avail_in == 0 && bz.avail_out != 0)
      return util::fail(util::ErrorCode::invalid, "the bzip2 data ends early");
  }
  out.resize(produced);
  return out;
}

}  // namespace update
