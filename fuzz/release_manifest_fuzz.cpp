// The release manifest of the self-update, and the installer package forms.
// Properties: a release that reads has a semantic version, an RFC 3339
// date when it has one and an https package address; written back (with the
// package in either place) it reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/self_updater.h"
#include "util/json.h"
#include "util/semver.h"
#include "util/time.h"
#include "util/url.h"

namespace {

bool same(const updater::Release& a, const updater::Release& b) {
  return a.version == b.version && a.notes == b.notes && a.pub_date == b.pub_date && a.url == b.url &&
         a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updater::unpack_package(std::string(text));
  auto release = updater::parse_release_manifest(text);
  if (!release) return 0;
  if (!util::parse_semver(release->version)) __builtin_trap();
  if (release->pub_date && !util::parse_rfc3339(*release->pub_date)) __builtin_trap();
  auto url = util::parse_url(release->url);
  if (!url || url->scheme != "https") __builtin_trap();

  util::Json top = {{"version", release->version}};
  if (release->notes) top["notes"] = *release->notes;
  if (release->pub_date) top["pub_date"] = *release->pub_date;
  util::Json nested = top;
  top["url"] = release->url;
  top["signature"] = release->signature;
  nested["platforms"] = {{"windows-x86_64", {{"url", release->url}, {"signature", release->signature}}}};
  for (const auto& written : {top, nested}) {
    auto again = updater::parse_release_manifest(util::to_compact_json(written));
    if (!again || !same(*again, *release)) __builtin_trap();
  }
  return 0;
}
