// Font-store fixtures: test fonts, a test catalog (loopback hosts, digests of
// the fonts generated here), packs stored the way the download and the
// import store them, and a game's font configuration. Plain functions; they
// throw when a file cannot be written.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fonts/catalog_source.h"

namespace testsupport {

using std::filesystem::path;

// Bytes that pass the TrueType signature test, different for every tag.
std::string test_font_bytes(const std::string& tag);

// The 25 Panorama packs with loopback hosts and the digests of
// test_font_bytes(id), and a few classic packs (04b_19, Road Rage, Bebas Neue, VT323).
fonts::CatalogSource test_catalog_source();
std::string test_catalog();

// packs/<id>/ with font.ttf (test_font_bytes(id) unless given), OFL.txt and ready.json.
void store_panorama_pack(const path& store_root, const std::string& id);
void store_panorama_pack(const path& store_root, const std::string& id, const std::string& font);
// packs/<id>/ with these files and a ready.json listing them in order.
void store_pack_files(const path& store_root, const std::string& id,
                      const std::vector<std::pair<std::string, std::string>>& files);
// An imported font: packs/custom-<sha256>/ with font.ttf, custom.json and ready.json; answers the id.
std::string store_custom_font(const path& store_root, const std::string& bytes, const std::string& name,
                              const std::string& family);

// A game folder's fontconfig text that ends with one "</fontconfig>".
std::string game_fonts_conf();
// csgo/panorama/fonts/fonts.conf under the game folder.
path fonts_conf_of(const path& game_folder);

// How often the font block's comment line occurs in a text.
size_t font_block_count(const std::string& text);

}  // namespace testsupport
