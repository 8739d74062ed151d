/*
 * Finds, fetches, checks and starts the launcher's own update. UpdaterBuilder checks the settings
 * and yields a SelfUpdater, whose check() asks the endpoints for a release manifest and gives an
 * Update when the offered version is newer. download() hands out the package bytes once their
 * signature holds; install() unpacks, stages and runs them, then ends the process. install()
 * expects exactly the bytes download() returned, since the signature is checked there. The options
 * are shared read-only between the updater and its updates, and the key is copied along.
 */
#include "updater/self_updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "identity/identity.h"
#include "net/download.h"
#include "net/http.h"
#include "platform/atomic_file.h"
#include "platform/installer.h"
#include "platform/instance.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/time.h"
#include "util/url.h"
#include "util/zip.h"

namespace updater {
namespace {

using util::ErrorCode;
using util::Json;

constexpr std::chrono::milliseconds kDefaultCheckTimeout{120000};
constexpr std::chrono::milliseconds kPackageConnectTimeout{30000};
constexpr std::chrono::milliseconds kPackageTotalTimeout = std::chrono::hours(24);

std::unexpected<util::Error> bad_manifest(std::string why) {
  return util::fail(ErrorCode::invalid, "the release manifest is invalid: " + why);
}

bool is_https_url(std::string_view text) {
  auto url = util::parse_url(text);
  return url && url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
         url->password.empty();
}

// An absent field that is not required reads as an empty string. A null is an error here, unlike
// in optional_string.
util::Result<std::string> string_field(const Json& object, std::string_view key, bool required) {
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    if (required) return bad_manifest(fmt::format("`{}` is missing", key));
    return std::string();
  }
  if (!it->is_string()) return bad_manifest(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

// Absent and null both mean no value, but a wrong type still rejects the whole manifest.
util::Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return bad_manifest(fmt::format("`{}` is not a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

bool starts_with_bytes(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && data.compare(0, magic.size(), magic) == 0;
}

constexpr std::string_view kExeMagic = "MZ";
constexpr std::string_view kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// An archive with at least one entry begins with this header; an empty one does not, and so ends
// as a package in no known form.
constexpr std::string_view kZipMagic = "PK\x03\x04";

// The form is read from the content, not from the name in the package address, and it decides both
// the staged file's extension and the installer's arguments.
std::optional<PackageForm> form_of(std::string_view data) {
  if (starts_with_bytes(data, kMsiMagic)) return PackageForm::msi;
  if (starts_with_bytes(data, kExeMagic)) return PackageForm::nsis;
  return std::nullopt;
}

// Folders in the archive are passed over, and exactly one file has to remain. The loop goes on
// after finding it, because a second file makes the choice ambiguous and fails the package.
util::Result<std::string> only_file_of_zip(const std::string& archive) {
  auto broken = [](std::string why) {
    return util::fail(ErrorCode::invalid, "the update archive cannot be read: " + why);
  };
  auto zip = util::ZipArchive::open_memory(archive);
  if (!zip) return broken(zip.error().detail);
  std::optional<uint64_t> only;
  const uint64_t entries = zip->entry_count();
  for (uint64_t i = 0; i < entries; ++i) {
    auto entry = zip->entry(i);
    if (!entry) return broken("an entry has no name");
    if (entry->is_directory) continue;
    if (only) return broken("it holds more than one file");
    only = i;
  }
  if (!only) return broken("it holds no file");
  auto entry = zip->entry(*only);
  if (!entry) return broken("the file's size is unknown");
  // The declared size is checked before anything is unpacked, as it is also the limit handed to
  // read_all.
  if (entry->size > MAX_PACKAGE_BYTES) return broken("the file is larger than allowed");
  auto file = zip->open(*only);
  if (!file) return broken(file.error().detail);
  // Reading to the end has libzip check the CRC; an entry longer than it declared stops at its size.
  auto out = file->read_all(entry->size);
  if (!out) {
    if (out.error().code == ErrorCode::too_large) return broken("the file's length differs from its entry");
    return broken(out.error().detail);
  }
  // This catches the entry that ends early: one that declares 100 bytes and yields 90 is refused.
  if (out->size() != entry->size) return broken("the file's length differs from its entry");
  return std::move(*out);
}

}  // namespace

std::string updater_user_agent() {
  return fmt::format("mavren-updater/{}", mavren::LAUNCHER_VERSION);
}

// Two layouts are accepted: an object under `platforms` with an entry for this platform, or `url`
// and `signature` at the top level. Whichever it is, the address check at the end applies.
util::Result<Release> parse_release_manifest(std::string_view body) {
  auto parsed = util::parse_json_strict(body);
  if (!parsed) return bad_manifest(parsed.error().message);
  const Json& m = *parsed;
  if (!m.is_object()) return bad_manifest("it is not an object");
  Release r;
  r.version = MAVREN_TRY(string_field(m, "version", true));
  // check() parses this version again and uses the result without testing it, which holds only
  // because a bad version stops here.
  if (!util::parse_semver(r.version))
    return bad_manifest(fmt::format("version `{}` is not a semantic version", r.version));
  r.notes = MAVREN_TRY(optional_string(m, "notes"));
  r.pub_date = MAVREN_TRY(optional_string(m, "pub_date"));
  if (r.pub_date && !util::parse_rfc3339(*r.pub_date))
    return bad_manifest(fmt::format("pub_date `{}` is not an RFC 3339 date-time", *r.pub_date));
  // A null `platforms` counts as absent, so the top-level fields are used.
  if (auto platforms = m.find("platforms"); platforms != m.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return bad_manifest("`platforms` is not an object");
    const Json* entry = nullptr;
    // The order of PLATFORM_KEYS is the order of preference. The first key present is taken even
    // if its entry turns out malformed; that is an error, not a reason to try the next key.
    for (auto key : PLATFORM_KEYS) {
      if (auto it = platforms->find(std::string(key)); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
    if (!entry)
      return bad_manifest(fmt::format("it has no entry for {} or {}", PLATFORM_KEYS[0], PLATFORM_KEYS[1]));
    if (!entry->is_object()) return bad_manifest("the platform entry is not an object");
    r.url = MAVREN_TRY(string_field(*entry, "url", true));
    r.signature = MAVREN_TRY(string_field(*entry, "signature", true));
  } else {
    r.url = MAVREN_TRY(string_field(m, "url", true));
    r.signature = MAVREN_TRY(string_field(m, "signature", true));
  }
  if (!is_https_url(r.url)) return bad_manifest("the package address is not an https URL");
  return r;
}

// The signature arrives as base64 around the minisign text, so it is decoded once before
// verify_minisign reads it. What comes back on success is the signature's comment, which is
// searched for the version the package was signed for.
util::Result<void> verify_package(const util::MinisignPublicKey& key, std::string_view signature_base64,
                                  std::string_view package, std::string_view version) {
  auto text = util::base64_decode(signature_base64);
  if (!text) return util::fail(ErrorCode::invalid, "the package signature is not base64");
  auto comment = util::verify_minisign(key, *text, package);
  if (!comment) {
    std::string why = comment.error().message;
    if (!comment.error().detail.empty()) why += " (" + comment.error().detail + ")";
    return util::fail(comment.error().code, "the package signature does not hold: " + why);
  }
  std::string_view rest = *comment;
  // Fields are separated by tabs, and the first that begins with `version:` decides. In
  // "timestamp:1", tab, "version:0.4.0" the tab is at 11, so 12 characters are dropped and
  // substr(8) of the next field gives "0.4.0". Without a further tab, substr takes the whole rest.
  for (;;) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      std::string_view signed_version = field.substr(8);
      // The signature covers the package, not the version the manifest names; this comparison ties
      // the two, so a package signed for 0.3.0 but listed as 0.5.0 is refused. A leading v is
      // ignored, making "v0.4.0" equal to "0.4.0". If either side is no semantic version, the
      // texts must match byte for byte.
      auto a = util::parse_semver(strip_v(signed_version));
      auto b = util::parse_semver(strip_v(version));
      // Equal as versions, build metadata included: "0.4.0+a" is not "0.4.0+b".
      bool same = (a && b) ? *a == *b : signed_version == version;
      if (!same)
        return util::fail(ErrorCode::refused, fmt::format("the package is signed for version {}, not {}",
                                                          signed_version, version));
      return {};
    }
    if (tab == std::string_view::npos) return {};
    rest.remove_prefix(tab + 1);
  }
}

// One layer of ZIP is opened at most: an archive inside the archive has no installer form and is
// refused.
util::Result<InstallerPackage> unpack_package(std::string package) {
  if (starts_with_bytes(package, kZipMagic)) {
    std::string inner = MAVREN_TRY(only_file_of_zip(package));
    auto form = form_of(inner);
    if (!form) return util::fail(ErrorCode::invalid, "the update archive holds no installer");
    return InstallerPackage{*form, std::move(inner)};
  }
  auto form = form_of(package);
  if (!form) return util::fail(ErrorCode::invalid, "the update package is in no known form");
  return InstallerPackage{*form, std::move(package)};
}

// Only the exact mode "passive" adds a switch, and each installer form has its own; any other mode
// runs the installer with no arguments.
std::vector<std::string> installer_arguments(PackageForm form, std::string_view install_mode) {
  const bool passive = install_mode == "passive";
  if (form == PackageForm::msi)
    return passive ? std::vector<std::string>{"/passive"} : std::vector<std::string>{};
  return passive ? std::vector<std::string>{"/P"} : std::vector<std::string>{};
}

// Settings are merely copied here; nothing is judged before build().
UpdaterBuilder::UpdaterBuilder(const framework::AppHandle& app) {
  const auto& ctx = app.context();
  options_.endpoints = ctx.updater.endpoints;
  options_.pubkey = ctx.updater.pubkey;
  options_.install_mode = ctx.updater.install_mode;
  options_.installer_runner = ctx.updater.installer_runner;
  options_.ca_file = ctx.updater.ca_file;
  options_.connect_to = ctx.updater.connect_to;
  options_.current_version = ctx.package.version;
}

// Whatever check() relies on is settled here: at least one endpoint, each of them https, a
// readable key and a current version that parses. A setting that breaks one of these gives an
// error before any request is sent.
util::Result<SelfUpdater> UpdaterBuilder::build() const {
  if (options_.endpoints.empty())
    return util::fail(ErrorCode::invalid, "no release manifest endpoint is configured");
  for (const auto& e : options_.endpoints)
    if (!is_https_url(e))
      return util::fail(ErrorCode::invalid, fmt::format("the release manifest endpoint {} is not https", e));
  auto key = util::decode_minisign_public_key(options_.pubkey);
  if (!key)
    return util::fail(ErrorCode::invalid, "the updater's public key cannot be read", key.error().detail);
  auto current = util::parse_semver(options_.current_version);
  if (!current)
    return util::fail(ErrorCode::invalid, fmt::format("the launcher's version {} is not a semantic version",
                                                      options_.current_version));
  SelfUpdater u;
  u.options_ = std::make_shared<const UpdaterOptions>(options_);
  u.key_ = *key;
  u.current_ = *current;
  return u;
}

util::Result<std::optional<Update>> SelfUpdater::check() const {
  net::ClientOptions client_options;
  client_options.total_timeout = options_->timeout.value_or(kDefaultCheckTimeout);
  client_options.ca_file = options_->ca_file;
  client_options.connect_to = options_->connect_to;
  client_options.max_body = MAX_MANIFEST_BYTES;
  auto client = net::Client::build(client_options);
  if (!client)
    return util::fail(ErrorCode::failed, "the HTTP client could not be built", client.error().log_text());
  std::optional<util::Error> last;
  // Endpoints are tried in order; the first that answers decides.
  for (const auto& endpoint : options_->endpoints) {
    net::Request request{"GET",
                         endpoint,
                         {{"Accept", "application/json"}, {"User-Agent", updater_user_agent()}},
                         std::nullopt};
    auto answer = client->send(request);
    // Only a request that got no answer moves on to the next endpoint. A bad status or an invalid
    // manifest ends the check, even with endpoints left.
    if (!answer) {
      last = util::Error(ErrorCode::failed, fmt::format("the release manifest could not be fetched: {}",
                                                        answer.error().log_text()));
      continue;
    }
    // 204 means there is no update, which is a success without a value.
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status < 200 || answer->status > 299)
      return util::fail(ErrorCode::refused,
                        fmt::format("the release manifest answered {}", net::status_text(answer->status)));
    Release release = MAVREN_TRY(parse_release_manifest(answer->body));
    auto offered = util::parse_semver(release.version);
    // The offer must be strictly newer: with 0.4.0 running, neither 0.4.0 nor 0.3.9 is offered.
    if (util::compare_semver(*offered, current_) != std::strong_ordering::greater)
      return std::optional<Update>();
    Update update;
    update.release_ = std::move(release);
    update.options_ = options_;
    update.key_ = key_;
    return std::optional<Update>(std::move(update));
  }
  // Reached when every endpoint failed to answer. `last` is set by then, because build() refuses
  // an empty endpoint list.
  return util::fail(*last);
}

util::Result<std::string> Update::download(
    const std::function<void(size_t, std::optional<uint64_t>)>& on_chunk,
    const std::function<void()>& on_finish) const {
  net::ClientOptions client_options;
  // The HTTP layer wants an explicit total time-out; a day is none in
  // practice. What ends a dead transfer is the low-speed rule.
  client_options.total_timeout = kPackageTotalTimeout;
  client_options.connect_timeout = kPackageConnectTimeout;
  client_options.ca_file = options_->ca_file;
  client_options.connect_to = options_->connect_to;
  auto client = net::Client::build(client_options);
  if (!client)
    return util::fail(ErrorCode::failed, "the HTTP client could not be built", client.error().log_text());

  auto folder = platform::make_private_folder("mavren-download-");
  if (!folder)
    return util::fail(ErrorCode::io, "the package could not be received: " + folder.error().log_text());
  // The folder is removed on every return from here on, success included, as the bytes are in
  // memory by then. It is declared before the download, so it is destroyed after it and the
  // download has finished with its files.
  struct RemoveFolder {
    std::filesystem::path p;
    ~RemoveFolder() {
      // The error code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } cleanup{*folder};

  uint64_t seen = 0;
  net::DownloadOptions options;
  options.max_bytes = MAX_PACKAGE_BYTES;
  options.low_speed = net::LowSpeedLimit{PACKAGE_MIN_SPEED, PACKAGE_SLOW_WINDOW};
  options.progress = [&](const net::Progress& p) {
    // The HTTP layer reports running totals while on_chunk takes the size of each new piece.
    // Totals of 100, 100 and 250 give two calls, with 100 and 150; a total that has not grown
    // gives none.
    if (p.done > seen) {
      size_t piece = static_cast<size_t>(p.done - seen);
      seen = p.done;
      if (on_chunk) on_chunk(piece, p.total);
    }
  };
  net::Request request{"GET",
                       release_.url,
                       {{"Accept", "application/octet-stream"}, {"User-Agent", updater_user_agent()}},
                       std::nullopt};
  net::Download dl(*client, request, *folder / "package", options);
  if (auto r = dl.run(); !r)
    return util::fail(r.error().code,
                      fmt::format("the package could not be received: {}", r.error().log_text()));
  auto kept = dl.keep();
  if (!kept) return util::fail(ErrorCode::io, "the package could not be kept: " + kept.error().log_text());
  // This tells that the transfer is over, not that the package is accepted: reading it back and
  // the signature check still follow and can fail.
  if (on_finish) on_finish();
  auto bytes = platform::read_file(*kept);
  if (!bytes)
    return util::fail(ErrorCode::io, "the package could not be read back: " + bytes.error().log_text());
  // The check runs on the same bytes that are returned, so a later change to the file on disk
  // cannot come between them.
  MAVREN_TRY(verify_package(key_, release_.signature, *bytes, release_.version));
  return std::move(*bytes);
}

// Every return from this function is an error, because success ends the process in exit_now.
util::Result<void> Update::install(const framework::AppHandle& app, std::string package) const {
  InstallerPackage installer = MAVREN_TRY(unpack_package(std::move(package)));
  const char* extension = installer.form == PackageForm::msi ? ".msi" : ".exe";
  auto staged = platform::stage_installer(installer.bytes, "mavren-update-", extension);
  if (!staged) return util::fail(ErrorCode::io, staged.error().log_text());
  platform::InstallerRun run{*staged, installer_arguments(installer.form, options_->install_mode),
                             options_->installer_runner};
  // An installer that did not start leaves the launcher running, so its staged file is removed.
  // After a good start the file must stay, since the installer is running from it.
  if (auto started = platform::run_installer(run); !started) {
    platform::remove_staged_installer(*staged);
    return util::fail(started.error().code, started.error().log_text());
  }
  // The installer runs by itself from here; the new copy it starts must find
  // the single-instance socket free.
  if (app) app.cleanup_before_exit();
  platform::exit_now(0);
}

}  // namespace updater
