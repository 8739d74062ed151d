// Downloading catalog packs: the publisher fetch with its own redirect rule,
// the Panorama checks, the classic archive's extraction and the store step.
// Everything is held in memory (at most 32 MiB a response, 32 MiB kept from
// an archive); nothing is logged and no event is sent.
#include <set>

#include "fonts/fonts.h"
#include "framework/app.h"
#include "net/http.h"
#include "platform/os_file.h"
#include "service_config/service_config.h"
#include "util/sha256.h"
#include "util/zip.h"

namespace fonts {
namespace {

using util::ErrorCode;
using util::Result;

constexpr const char* kUnreachable =
    "The font publisher could not be reached. Check your connection and try again.";
constexpr const char* kUnavailable = "This download is currently unavailable from the publisher.";
constexpr const char* kTooLarge = "This font pack exceeds the 32 MB download limit.";
constexpr const char* kInterrupted = "The font download was interrupted.";
constexpr const char* kVerification =
    "Font verification failed. The publisher file does not match the verified catalog.";
constexpr const char* kBadArchive = "The publisher returned an invalid font archive.";
constexpr const char* kTooManyFiles = "The font archive has too many files.";
constexpr const char* kUnsafePath = "The font archive contains an unsafe path.";
constexpr const char* kDuplicates = "The font archive contains duplicate files.";
constexpr const char* kExtractedTooLarge = "The extracted font pack is too large.";
constexpr const char* kNoFonts = "This archive does not contain a CS:GO font mapping and font library.";

// The last component of an entry's path ("/" and "\" both separate), or
// none when the name ends in a separator, ".", ".." or is empty.
std::optional<std::string_view> last_component(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

// Accepts names such as "fontlib_1.swf", case-sensitively and up to 100 characters. The name
// becomes a file name in the store, so the character list leaves out separators, colons, spaces
// and non-ASCII bytes.
bool is_kept_font_library(std::string_view name) {
  if (!name.starts_with("fontlib") || !name.ends_with(".swf") || name.size() > kMaxFontLibraryName)
    return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

framework::TicketMutex FONT_DOWNLOAD_LOCK;

// Filled by position: hosts and connect_to have the same type, so swapping them would still
// compile.
Publishers publishers_of(const mavren::ServiceConfig& config) {
  return {config.font_publisher_hosts, config.ca_file, config.connect_to};
}

// The explicit length 4 matters: the signature begins with a zero byte, and a view made from the
// plain literal would be empty.
bool is_sfnt_font(std::string_view bytes) {
  return bytes.size() >= 4 &&
         (bytes.substr(0, 4) == std::string_view("\x00\x01\x00\x00", 4) || bytes.substr(0, 4) == "OTTO");
}

std::string sha256_hex(std::string_view bytes) {
  return util::sha256_hex(bytes);
}

bool publisher_redirect_policy(const std::vector<std::string>& so_far, const util::Url& target,
                               const std::vector<std::string>& hosts) {
  // Sizes up to 2 pass and 3 is refused, which allows two redirects when the list starts with the
  // requested address.
  if (so_far.size() > kMaxPublisherRedirects) return false;
  if (target.scheme != "https" || !target.host) return false;
  // The whole host must match, so a subdomain of a listed host is refused, and an empty list
  // refuses every redirect.
  for (const auto& host : hosts)
    if (*target.host == host) return true;
  return false;
}

Result<std::string> download_publisher_file(const Publishers& publishers, const std::string& url) {
  net::ClientOptions options;
  options.total_timeout = kPublisherTimeout;
  options.max_body = kMaxPublisherBody;
  options.keep_failed_bodies = true;
  options.ca_file = publishers.ca_file;
  options.connect_to = publishers.connect_to;
  // The rule owns a copy of the hosts, so it does not depend on the lifetime of the publishers
  // argument.
  options.redirect_rule = [hosts = publishers.hosts](const std::vector<std::string>& so_far,
                                                     const util::Url& target) {
    return publisher_redirect_policy(so_far, target, hosts);
  };
  auto client = net::Client::build(std::move(options));
  if (!client) return util::fail(client.error());
  auto response = client->get(url);
  if (!response) return util::fail(response.error().with_message(kUnreachable));
  // Checked before the body error, so an error page that breaks off is still reported as
  // unavailable, not as interrupted.
  if (response->status >= 400 && response->status <= 599)
    return util::fail(ErrorCode::refused, kUnavailable, net::status_text(response->status));
  if (response->body_error) {
    const util::Error& e = *response->body_error;
    return util::fail(e.with_message(e.code == ErrorCode::too_large ? kTooLarge : kInterrupted));
  }
  return std::move(response->body);
}

// Flattens the archive: entries are kept under their last path component alone, and folders are
// dropped. One bad path, duplicate or oversized entry fails the whole archive, and nothing is
// written to disk here.
Result<std::vector<PackFile>> extract_classic_font_archive(std::string_view bytes) {
  auto zip = util::ZipArchive::open_memory(bytes);
  if (!zip) return util::fail(zip.error().with_message(kBadArchive));
  // Exactly 100 entries pass. Skipped entries and folders count too.
  if (zip->entry_count() > kMaxArchiveEntries) return util::fail(ErrorCode::too_large, kTooManyFiles);
  std::vector<PackFile> kept;
  std::set<std::string, std::less<>> names;
  uint64_t total = 0;
  for (uint64_t i = 0; i < zip->entry_count(); ++i) {
    auto file = zip->open(i);
    if (!file) return util::fail(file.error());
    const std::string& name = file->info().name;
    // Every entry's path is judged, also of those skipped below.
    if (!util::zip_name_is_enclosed(name)) return util::fail(ErrorCode::refused, kUnsafePath);
    const auto last = last_component(name);
    if (!last || (*last != "fontmapping.cfg" && !is_kept_font_library(*last))) continue;
    // Since folders are dropped, "a/fontmapping.cfg" and "b/fontmapping.cfg" would land on the
    // same file, so the second is refused.
    if (names.contains(*last)) return util::fail(ErrorCode::invalid, kDuplicates);
    const uint64_t declared = file->info().size;
    // Testing the declared size alone first keeps the sum from wrapping around. With 20 MiB kept,
    // an entry declaring 13 MiB makes 33 and is refused before it is unpacked.
    if (declared > kMaxPublisherBody || declared + total > kMaxPublisherBody)
      return util::fail(ErrorCode::too_large, kExtractedTooLarge);
    // The declared size is only the archive's claim, so the read is limited to what is left of the
    // 32 MiB, and the total grows by the real size.
    auto content = file->read_all(kMaxPublisherBody - total);
    if (!content) {
      if (content.error().code == ErrorCode::too_large)
        return util::fail(ErrorCode::too_large, kExtractedTooLarge);
      return util::fail(content.error());
    }
    total += content->size();
    // Both lists need their own copy of the name, because the view points into the entry, which is
    // gone after this round.
    names.emplace(*last);
    kept.emplace_back(std::string(*last), std::move(*content));
  }
  // A usable pack needs the mapping and at least one library. The mapping's name does not end in
  // ".swf", so it cannot pass for a library.
  const bool mapping = names.contains("fontmapping.cfg");
  const bool library =
      std::any_of(kept.begin(), kept.end(), [](const PackFile& f) { return f.first.ends_with(".swf"); });
  if (!mapping || !library) return util::fail(ErrorCode::not_found, kNoFonts);
  return kept;
}

// Everything is fetched and checked before the store is touched, so a failed fetch or check leaves
// the store as it was.
Result<FontStatus> download_font_pack(const framework::AppHandle& app, const Publishers& publishers,
                                      std::string_view id) {
  // Released last, after the store lock, on every path.
  const auto download = FONT_DOWNLOAD_LOCK.acquire();
  // Searches the catalog text only, so imported fonts cannot be fetched through here.
  const Pack pack = MAVREN_TRY(find_catalog_pack(font_catalog(app), id));
  std::string body = MAVREN_TRY(download_publisher_file(publishers, pack.url));
  std::vector<PackFile> files;
  if (pack.format == "panorama") {
    // The digest is compared as text, and sha256_hex writes lower case, so the catalog's digests
    // must be lower case as well.
    if (!is_sfnt_font(body) || sha256_hex(body) != pack.sha256)
      return util::fail(ErrorCode::refused, kVerification, "the font's signature or digest differs");
    std::string licence = MAVREN_TRY(download_publisher_file(publishers, pack.licenseUrl));
    files.emplace_back("font.ttf", std::move(body));
    files.emplace_back("OFL.txt", std::move(licence));
  } else {
    files = MAVREN_TRY(extract_classic_font_archive(body));
    body = {};
  }

  // Taken only now, so that status and selection commands, which need this lock on the main
  // thread, do not wait for the network.
  std::lock_guard store(FONT_STORE_LOCK);
  const path root = MAVREN_TRY(font_store_root(app));
  const path folder = root / "packs" / pack.id;
  std::error_code ec;
  // An existing folder is no error, so downloading a pack again replaces its files.
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::fail(ErrorCode::io, platform::os_error_text(ec), ec.message());
  std::vector<CachedFile> written;
  for (const auto& [name, bytes] : files) {
    MAVREN_TRY(platform::replace_file(folder / name, bytes));
    // The digest is taken from the bytes just stored and goes into ready.json with the file's
    // name.
    written.emplace_back(name, sha256_hex(bytes));
  }
  // Must stay after the loop: select_font_pack takes this file as proof of a finished download, so
  // a first download that fails midway stays unselectable.
  MAVREN_TRY(write_json_file(folder / "ready.json", cached_record(written)));
  return build_font_status(app);
}

}  // namespace fonts
