// The map preview from Steam's image hosts: only https on port 443 to one of
// the two configured hosts exactly, no user name or password; the body is held
// in memory (4 MiB at most) and must be JPEG or PNG.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/os_file.h"
#include "platform/stream_file.h"
#include "workshop/file_ops.h"
#include "workshop/workshop.h"

namespace workshop {

namespace {

// The JPEG comparison has no length test of its own and relies on MIN_PREVIEW_BYTES being at least
// 3; the longer PNG signature tests for its 8 bytes first.
bool is_image(std::string_view bytes) {
  if (bytes.size() < MIN_PREVIEW_BYTES || bytes.size() > MAX_PREVIEW_BYTES) return false;
  static constexpr unsigned char kJpeg[] = {0xFF, 0xD8, 0xFF};
  static constexpr unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(bytes.data(), kJpeg, sizeof kJpeg) == 0) return true;
  return bytes.size() >= sizeof kPng && std::memcmp(bytes.data(), kPng, sizeof kPng) == 0;
}

// Looks at the entry itself without following a link, so a link whose target is gone still counts
// as existing and is removed before the rename.
bool entry_exists(const path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::optional<util::Url> validate_preview_url(std::string_view text, const mavren::ServiceConfig& config) {
  auto url = util::parse_url(text);
  if (!url || url->scheme != "https" || !url->host || !url->username.empty() || !url->password.empty())
    return std::nullopt;
  if (url->port && *url->port != 443) return std::nullopt;
  const auto& hosts = config.steam_image_hosts;
  // The whole host must match, so a subdomain of a configured host gives none.
  if (std::find(hosts.begin(), hosts.end(), *url->host) == hosts.end()) return std::nullopt;
  return url;
}

util::Result<void> download_map_preview(const path& folder, const SteamItem& item, const net::Client& client,
                                        const mavren::ServiceConfig& config) {
  auto url = validate_preview_url(item.preview_url, config);
  // A preview is optional: an address that fails the rules counts as success and leaves the folder
  // as it is.
  if (!url) return {};
  const path target = folder / PREVIEW_FILE;
  // A stored image that still passes the check ends the call without a request, so a changed
  // preview address alone does not replace it.
  if (auto old = platform::read_regular_file(target, MAX_PREVIEW_BYTES); old && is_image(*old)) return {};

  net::ClientOptions options = client.options();
  options.max_body = MAX_PREVIEW_BYTES;
  options.keep_failed_bodies = true;
  options.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  auto preview_client = net::Client::build(options);
  if (!preview_client)
    return util::fail(util::ErrorCode::failed, "The map preview could not be downloaded",
                      preview_client.error().log_text());
  auto response = preview_client->send(net::Request{"GET", url->href(), {}, std::nullopt});
  if (!response)
    return util::fail(util::ErrorCode::failed, "The map preview could not be downloaded",
                      response.error().log_text());
  const char* unusable = "Steam did not serve a usable map preview";
  if (response->status < 200 || response->status > 299) return util::fail(util::ErrorCode::refused, unusable);
  // The announced length only allows an early refusal. A value that is not wholly a decimal
  // number, such as "12x", is ignored here, and the body itself is still measured below.
  if (auto length = response->header("content-length")) {
    uint64_t announced = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() && announced > MAX_PREVIEW_BYTES)
      return util::fail(util::ErrorCode::refused, unusable);
  }
  // Read after the status and the announced length, so a bad answer is reported as refused even
  // when its body also failed.
  if (response->body_error) {
    if (response->body_error->code == util::ErrorCode::too_large)
      return util::fail(util::ErrorCode::too_large, "The map preview is too large");
    return util::fail(util::ErrorCode::failed, "The map preview download stopped",
                      response->body_error->log_text());
  }
  if (!is_image(response->body))
    return util::fail(util::ErrorCode::invalid, "Steam returned an invalid map preview");

  // The image is written, synced and closed under a temporary name first, so PREVIEW_FILE is not
  // touched until the new bytes are complete. An error on the way can leave the temporary behind;
  // sync_one_map removes it.
  const path temp = folder / PREVIEW_TEMP;
  const char* unsaved = "The map preview could not be saved";
  auto file = platform::StreamFile::create(temp);
  if (!file) return util::fail(util::ErrorCode::io, unsaved, file.error().log_text());
  if (auto w = file->write(response->body); !w)
    return util::fail(util::ErrorCode::io, unsaved, w.error().log_text());
  if (auto s = file->sync(); !s) return util::fail(util::ErrorCode::io, unsaved, s.error().log_text());
  if (auto c = file->close(); !c) return util::fail(util::ErrorCode::io, unsaved, c.error().log_text());
  // The old entry goes first, so a rename that then fails leaves no preview, and the next call
  // downloads it again.
  if (entry_exists(target))
    if (auto r = remove_entry(target); !r)
      return util::fail(util::ErrorCode::io, "The map preview could not be replaced", r.error().log_text());
  if (auto r = rename_entry(temp, target); !r)
    return util::fail(util::ErrorCode::io, unsaved, r.error().log_text());
  return {};
}

}  // namespace workshop
