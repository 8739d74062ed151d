// The self-updater: the release manifest and its check, the package download
// with its chunk and finish callbacks, the minisign check of the package with
// its version binding, and the install step that starts the installer and
// ends the process. It is what the update Parts call the framework's
// self-updater; it lives beside the updater module because it needs the HTTP
// client, which the framework's core does not see. It is built from the
// application context's updater section (endpoint, public key, install mode,
// the POSIX installer runner and the test seams) and the launcher's version.
//
// Threads: any thread; an Update and a SelfUpdater are plain values (copy
// them freely). Nothing here takes a lock or touches the update status.
// Errors carry a display text for the log line ("launcher update check
// failed: {}", "launcher update failed: {}").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "util/error.h"
#include "util/minisign.h"
#include "util/semver.h"

namespace updater {

// The platform entries of the manifest, tried in this order.
inline constexpr std::array<std::string_view, 2> PLATFORM_KEYS = {"windows-x86_64-nsis", "windows-x86_64"};
inline constexpr uint64_t MAX_MANIFEST_BYTES = 1024 * 1024;
// A package over this is refused, announced or while it arrives.
inline constexpr uint64_t MAX_PACKAGE_BYTES = 512ull * 1024 * 1024;
// A package download slower than this for the window is ended.
inline constexpr uint64_t PACKAGE_MIN_SPEED = 1024;  // bytes a second
inline constexpr std::chrono::seconds PACKAGE_SLOW_WINDOW{60};

// One release as the manifest announces it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // base64 of a minisign signature file
};

// Reads the body of a 2xx manifest answer. Every rule of the manifest is
// checked here, before any version comparison: `version` a semantic version,
// `pub_date` RFC 3339 when present, the platform entry (or the top-level
// `url` and `signature` when there is no `platforms`), https package URLs.
util::Result<Release> parse_release_manifest(std::string_view body);

// Checks `signature_base64` over `package` with `key`, then its version
// binding: the first tab-separated field of the trusted comment that begins
// with "version:" must name `version` (semantic versions compared without
// their leading "v"s; otherwise the texts must be equal). A trusted comment
// without such a field is accepted.
util::Result<void> verify_package(const util::MinisignPublicKey& key, std::string_view signature_base64,
                                  std::string_view package, std::string_view version);

enum class PackageForm { nsis, msi };
struct InstallerPackage {
  PackageForm form = PackageForm::nsis;
  std::string bytes;
};
// Tells the package forms apart by their first bytes: an executable ("MZ"),
// an MSI package (the compound-file signature), or a zip archive that holds
// exactly one file of either form. Anything else is refused.
util::Result<InstallerPackage> unpack_package(std::string package);
// The installer's arguments for an install mode ("passive").
std::vector<std::string> installer_arguments(PackageForm form, std::string_view install_mode);

// What the builder carries.
struct UpdaterOptions {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
  std::string installer_runner;
  std::string ca_file;
  std::vector<std::string> connect_to;
  std::string current_version;
  std::optional<std::chrono::milliseconds> timeout;  // of the manifest request
};

// The user-agent of the updater's requests.
std::string updater_user_agent();

// A release newer than the running launcher.
class Update {
 public:
  const std::string& version() const { return release_.version; }
  const Release& release() const { return release_; }

  // Receives the package (GET, no time-out; too large or too slow ends it):
  // on_chunk(length of the piece, announced total) for every piece in order,
  // on_finish() once after the last, then the signature check. Answers the
  // package only when its signature holds.
  util::Result<std::string> download(const std::function<void(size_t, std::optional<uint64_t>)>& on_chunk,
                                     const std::function<void()>& on_finish) const;

  // Stages the package, starts the installer, lets go of what the framework
  // holds and ends the process with code 0. Returns only with an error.
  util::Result<void> install(const framework::AppHandle& app, std::string package) const;

 private:
  friend class SelfUpdater;
  Release release_;
  std::shared_ptr<const UpdaterOptions> options_;
  util::MinisignPublicKey key_;
};

class SelfUpdater {
 public:
  // GET of the endpoint: 204 is no update; another status outside 200-299,
  // a transport failure or a manifest that breaks a rule fails; a 2xx
  // manifest answers its release when its version is newer than ours.
  util::Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  std::shared_ptr<const UpdaterOptions> options_;
  util::MinisignPublicKey key_;
  util::SemVer current_;
};

class UpdaterBuilder {
 public:
  // The application context's updater section and the launcher's version.
  explicit UpdaterBuilder(const framework::AppHandle& app);
  explicit UpdaterBuilder(UpdaterOptions options) : options_(std::move(options)) {}
  UpdaterBuilder& timeout(std::chrono::milliseconds t) {
    options_.timeout = t;
    return *this;
  }
  // Fails when the configuration cannot make an updater: no endpoint, an
  // endpoint that is not https, an undecodable key, our version not semantic.
  util::Result<SelfUpdater> build() const;

 private:
  UpdaterOptions options_;
};

}  // namespace updater
