// The font catalog's source and its generator and checker. The catalog the
// launcher embeds (data/fonts/catalog.json) is generated from a small source
// table (data/fonts/catalog-source.json) by tools/font-catalog; the checker
// holds every content rule of the catalog, and says which data the source
// does not have yet (the placeholders the generator writes in its place).
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace fonts {

// What the generator writes where the source lacks a value. Each is plainly
// not the real thing: no digest matches the first, and the hosts never resolve.
inline constexpr std::string_view kMissingSha256 = "MISSING-SHA256";
inline constexpr std::string_view kMissingRevision = "MISSING-REVISION";
inline constexpr std::string_view kMissingRawFileHost = "missing-raw-file-host.invalid";
inline constexpr std::string_view kMissingRepositoryHost = "missing-repository-host.invalid";
inline constexpr std::string_view kMissingClassicSite = "missing-classic-font-site.invalid";
inline constexpr std::string_view kMissingAlbumHost = "missing-album-host.invalid";
inline constexpr std::string_view kMissingImageHost = "missing-image-host.invalid";

inline constexpr size_t kPanoramaPacks = 25;
inline constexpr size_t kClassicPacks = 199;

struct CatalogSource {
  struct Panorama {
    std::string id, name, category, file;
    uint64_t bytes = 0;
    std::optional<std::string> sha256;
  };
  struct Classic {
    std::string name;
    // none: a placeholder address on the missing album or image host
    std::optional<std::string> examples_url;  // the album of example images
    std::optional<std::string> thumbnail;     // the JPEG preview, named _<name>.jpg
  };
  // Hosts are authorities ("host" or "host:port"), without a scheme.
  std::optional<std::string> revision, raw_file_host, repository_host, classic_site;
  std::vector<Panorama> panorama;
  std::vector<Classic> classic;
};

// The 25 Panorama packs as far as they are known: ids, names, categories,
// files and sizes (no digests).
const std::vector<CatalogSource::Panorama>& panorama_table();

// Reads the source file (JSON; see data/fonts/catalog-source.json).
util::Result<CatalogSource> read_catalog_source(std::string_view json);

// The exact catalog text: a JSON array, ASCII only, two-space indentation,
// CR LF line ends, keys in catalog order, placeholders for missing data.
std::string generate_font_catalog(const CatalogSource& source);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view text);
// "classic-" and the first 12 hex digits of the SHA-256 of the name.
std::string classic_pack_id(std::string_view name);

struct CatalogReport {
  std::vector<std::string> faults;   // broken rules: the catalog must not ship
  std::vector<std::string> missing;  // data the catalog does not have yet
};
CatalogReport check_font_catalog(std::string_view text);

}  // namespace fonts
