#include "downloads/downloads.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "deep_links/deep_links.h"
#include "platform/paths.h"
#include "platform/plain_file.h"
#include "platform/shell.h"
#include "platform/thread.h"
#include "shell/shell.h"
#include "util/utf8.h"

namespace mavren {

namespace {

constexpr std::array<std::string_view, 2> kExtensions = {"dem", "txt"};
constexpr int kMaxCounter = 99;

bool is_kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Only a definite "nothing there" frees a name: a dangling link is taken, and
// so is a name whose status cannot be read, so a download never replaces a file.
bool is_free(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory;
  return status.type() == std::filesystem::file_type::not_found;
}

// The cleaned "stem" and "extension" of the web view's proposed name; none
// when the download is not one we keep.
std::optional<std::pair<std::string, std::string>> split_download_name(std::string_view proposed) {
  std::string name = std::filesystem::path(proposed).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return std::nullopt;
  name = sanitize_file_name(name);
  size_t dot = name.rfind('.');
  // No dot, or only a leading one: there is no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string stem = name.substr(0, dot);
  std::string extension = name.substr(dot + 1);
  if (extension.empty()) return std::nullopt;
  size_t first = stem.find_first_not_of('.');
  if (first == std::string::npos) return std::nullopt;
  stem = stem.substr(first, stem.find_last_not_of('.') - first + 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (std::ranges::find(kExtensions, extension) == kExtensions.end()) return std::nullopt;
  return std::pair{std::move(stem), std::move(extension)};
}

bool on_requested(const ServiceConfig& config, framework::DownloadEvent& event) {
  auto folder = platform::downloads_dir();
  if (!folder) return false;
  auto url = util::parse_url(event.url);
  if (!url || !(mavren::same_origin(*url, config.site_url) || mavren::same_origin(*url, config.api_url)))
    return false;
  if (!event.destination) return false;
  auto name = split_download_name(*event.destination);
  if (!name) return false;
  // The folder may not exist yet on a fresh account; the web view would then fail.
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (!std::filesystem::is_directory(*folder, ec)) return false;
  // Reserve the name: another program, or a second download of the same
  // name, may take it between our check and the web view's write, and the
  // web view would then replace (or, failing, delete) a file that is not ours.
  for (int attempt = 0; attempt <= kMaxCounter; ++attempt) {
    auto target = unique_download_path(*folder, name->first, name->second);
    if (!target) return false;
    if (platform::create_new_file(*target)) {
      event.destination = target->string();
      return true;
    }
  }
  return false;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  for (char c : name)
    if (is_kept(c)) out.push_back(c);
  return out;
}

std::optional<std::filesystem::path> unique_download_path(const std::filesystem::path& folder,
                                                          std::string_view stem, std::string_view extension) {
  auto candidate = folder / fmt::format("{}.{}", stem, extension);
  if (is_free(candidate)) return candidate;
  for (int counter = 1; counter <= kMaxCounter; ++counter) {
    candidate = folder / fmt::format("{} ({}).{}", stem, counter, extension);
    if (is_free(candidate)) return candidate;
  }
  return std::nullopt;
}

bool on_webview_download(const ServiceConfig& config, framework::DownloadEvent& event) {
  if (event.kind == framework::DownloadEvent::Kind::Requested) return on_requested(config, event);
  if (event.success && event.destination && !event.destination->empty()) {
    platform::run_detached(
        [path = std::filesystem::path(*event.destination)] { (void)platform::select_in_file_manager(path); });
  }
  return true;
}

}  // namespace mavren
