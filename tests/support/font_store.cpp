/*
 * Builds the font-store state that tests start from: fake font bytes, a catalog whose digests
 * match those bytes, and pack folders on disk. Every digest is computed from the bytes themselves,
 * so a pack stored with its default font agrees with the catalog entry of the same id. The pack
 * writers all end in store_pack_files, which puts the files down first and records them in
 * ready.json afterwards. A failed record write becomes an exception.
 */
#include "support/font_store.h"

#include "fonts/fonts.h"
#include "support/steam_folder.h"
#include "util/sha256.h"

namespace testsupport {

std::string test_font_bytes(const std::string& tag) {
  // The length is passed because the signature begins with a zero byte; read as a plain C string
  // it would be empty.
  std::string bytes("\x00\x01\x00\x00", 4);
  for (int i = 0; i < 64; ++i) bytes += "glyphs of " + tag + ";";
  return bytes;
}

fonts::CatalogSource test_catalog_source() {
  fonts::CatalogSource s;
  s.revision = "0123456789abcdef0123456789abcdef01234567";
  s.raw_file_host = "127.0.0.1:28491";
  s.repository_host = "127.0.0.1:28492";
  s.classic_site = "127.0.0.1:28493";
  s.panorama = fonts::panorama_table();
  // Replaces the table's own digests, so test_font_bytes(p.id) is the content that matches each
  // entry.
  for (auto& p : s.panorama) p.sha256 = util::sha256_hex(test_font_bytes(p.id));
  // Names with a space, such as "Road Rage", are encoded before they go into a URL, while the
  // entry keeps the plain name.
  for (const std::string name : {"04b_19", "Road Rage", "Bebas Neue", "VT323"})
    s.classic.push_back({name, "https://127.0.0.1:28494/a/" + fonts::percent_encode(name),
                         "https://127.0.0.1:28495/i/_" + fonts::percent_encode(name) + ".jpg"});
  return s;
}

std::string test_catalog() {
  return fonts::generate_font_catalog(test_catalog_source());
}

void store_pack_files(const path& store_root, const std::string& id,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<fonts::CachedFile> cached;
  for (const auto& [name, bytes] : files) {
    write_file(store_root / "packs" / id / name, bytes);
    cached.emplace_back(name, util::sha256_hex(bytes));
  }
  // Written after the files, with names and digests in the order of the given list. Giving other
  // bytes than the catalog expects still yields a record that matches the disk.
  if (auto r = fonts::write_json_file(store_root / "packs" / id / "ready.json", fonts::cached_record(cached));
      !r)
    throw std::runtime_error(r.error().message);
}

void store_panorama_pack(const path& store_root, const std::string& id, const std::string& font) {
  store_pack_files(store_root, id, {{"font.ttf", font}, {"OFL.txt", "SIL Open Font License 1.1 (test)\n"}});
}

void store_panorama_pack(const path& store_root, const std::string& id) {
  store_panorama_pack(store_root, id, test_font_bytes(id));
}

std::string store_custom_font(const path& store_root, const std::string& bytes, const std::string& name,
                              const std::string& family) {
  // The id follows from the content alone: storing the same bytes under another name or family
  // lands in the same folder and replaces custom.json.
  const std::string id = "custom-" + util::sha256_hex(bytes);
  store_pack_files(store_root, id, {{"font.ttf", bytes}});
  if (auto r = fonts::write_json_file(store_root / "packs" / id / "custom.json",
                                      fonts::custom_font_record({id, name, family}));
      !r)
    throw std::runtime_error(r.error().message);
  return id;
}

std::string game_fonts_conf() {
  return "<?xml version=\"1.0\"?>\r\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\r\n<fontconfig>\r\n"
         "\t<dir>fonts</dir>\r\n\t<cachedir>cache</cachedir>\r\n\t<match target=\"font\">\r\n"
         "\t\t<edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\r\n\t</match>\r\n"
         "</fontconfig>\r\n";
}

path fonts_conf_of(const path& game_folder) {
  return game_folder / "csgo" / "panorama" / "fonts" / "fonts.conf";
}

size_t font_block_count(const std::string& text) {
  size_t n = 0;
  // Resuming one character after a hit cannot count it twice, since the search needs the full
  // marker again; a text with two blocks gives 2, an empty one 0.
  for (size_t at = text.find("<!-- MAVREN selected game font -->"); at != std::string::npos;
       at = text.find("<!-- MAVREN selected game font -->", at + 1))
    ++n;
  return n;
}

}  // namespace testsupport
