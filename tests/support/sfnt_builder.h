// Test fonts made to order: TrueType ("\0\1\0\0", empty glyphs) or OpenType
// with CFF outlines ("OTTO", a minimal CFF table) with the character map
// subtables and naming-table records a test chooses. The fonts load in
// FreeType; nothing else of them is meant to render. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// One character-map subtable. Formats written: 0, 4, 6, 12; `raw`, when set,
// is written as the subtable's bytes instead (damaged or other formats).
struct CmapSubtable {
  uint16_t platform = 3, encoding = 1, format = 4;
  std::map<uint32_t, uint16_t> glyphs;  // code point -> glyph id
  std::string raw;
  // When not 0, the record points here (beyond the table) and no bytes are written.
  uint32_t bad_offset = 0;
};

struct NameRecord {
  uint16_t platform = 3, encoding = 1, language = 0x409, name_id = 1;
  std::string bytes;  // as stored in the table
};

struct SfntSpec {
  bool cff = false;       // "OTTO" with a CFF table, else TrueType
  bool with_cmap = true;  // false: no cmap table at all
  std::vector<CmapSubtable> cmaps;
  std::vector<NameRecord> names;
  uint16_t glyph_count = 100;
  // When not 0, an extra table pads the font to exactly this many bytes
  // (a multiple of 4, larger than the font without it).
  uint64_t total_size = 0;
};

// Printable ASCII (U+0020 to U+007E) mapped to glyphs 1..95, less `except`.
std::map<uint32_t, uint16_t> ascii_glyphs(std::string_view except = "");
// UTF-16 big-endian bytes of a UTF-8 text (names of platforms 0 and 3).
std::string utf16be(std::string_view utf8);
// A Windows Unicode (3, 1) name record, a Macintosh Roman (1, 0) one, a Unicode (0, 3) one.
NameRecord windows_name(uint16_t name_id, std::string_view utf8);
NameRecord mac_name(uint16_t name_id, std::string_view text);
NameRecord unicode_name(uint16_t name_id, std::string_view utf8);

// A (3, 1) format 4 map of printable ASCII and the names "Test Sans" (id 1) and "Regular" (id 2).
SfntSpec text_font_spec();
std::string build_sfnt(const SfntSpec& spec);

}  // namespace testsupport
