/*
 * Builds font files in memory as big-endian byte strings. The table functions each write one
 * table, build_sfnt() picks the tables a spec asks for, and assemble() puts the sorted directory
 * in front of them. The glyph count has to agree across the tables, so build_sfnt() hands the same
 * number to hhea, maxp, hmtx and either CFF or loca. Character maps and names are written as the
 * spec gives them, without a check against that count.
 */
#include "support/sfnt_builder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

void u8(std::string& out, uint8_t v) {
  out.push_back(static_cast<char>(v));
}
// Keeps the low 16 bits only, so a count or length above 65535 is written cut down, without an
// error.
void u16(std::string& out, uint32_t v) {
  u8(out, static_cast<uint8_t>(v >> 8));
  u8(out, static_cast<uint8_t>(v));
}
void u32(std::string& out, uint32_t v) {
  u16(out, v >> 16);
  u16(out, v & 0xffff);
}
void i32_cff(std::string& out, uint32_t v) {  // a CFF DICT integer in its 5-byte form
  u8(out, 29);
  u32(out, v);
}

std::string cmap_subtable(const CmapSubtable& s) {
  // Raw bytes are taken before the format is looked at, so they work with any format number, even
  // one the switch below would refuse.
  if (!s.raw.empty()) return s.raw;
  std::string t;
  switch (s.format) {
    case 0: {
      u16(t, 0);
      // 6 header bytes and one glyph byte for each of 256 codes. Code points from 256 up are left
      // out, and glyph ids keep their low 8 bits.
      u16(t, 262);
      u16(t, 0);
      for (uint32_t c = 0; c < 256; ++c) {
        auto it = s.glyphs.find(c);
        u8(t, it == s.glyphs.end() ? 0 : static_cast<uint8_t>(it->second));
      }
      return t;
    }
    case 4: {
      // One segment per code point, then the closing 0xFFFF segment.
      std::vector<std::pair<uint16_t, uint16_t>> segs;
      // 0xFFFF belongs to the closing segment and larger values do not fit 16 bits, so both are
      // dropped. The map's order gives the ascending segments the format requires.
      for (const auto& [c, g] : s.glyphs)
        if (c < 0xffff) segs.emplace_back(static_cast<uint16_t>(c), g);
      const uint32_t n = static_cast<uint32_t>(segs.size() + 1);
      // Finds the largest power of two not above n for the binary search fields. The 95 printable
      // ASCII characters give n = 96, search = 64 and selector = 6, so the fields become 192, 128,
      // 6 and 64.
      uint32_t search = 1, selector = 0;
      while (search * 2 <= n) {
        search *= 2;
        ++selector;
      }
      u16(t, 4);
      // 14 bytes of fields, 2 of padding and four arrays of n 16-bit entries: 784 bytes for n =
      // 96.
      u16(t, 16 + 8 * n);
      u16(t, 0);
      u16(t, n * 2);
      u16(t, search * 2);
      u16(t, selector);
      u16(t, n * 2 - search * 2);
      for (const auto& [c, g] : segs) u16(t, c);
      u16(t, 0xffff);
      u16(t, 0);  // reservedPad
      for (const auto& [c, g] : segs) u16(t, c);
      u16(t, 0xffff);
      // Readers add this delta to the code modulo 65536. For 'A' (0x41) with glyph 0x22 it is
      // 0xFFE1, and 0x41 + 0xFFE1 wraps to 0x22.
      for (const auto& [c, g] : segs) u16(t, (g - c) & 0xffff);
      // 0xFFFF + 1 wraps to 0, so the closing segment leads to the missing glyph.
      u16(t, 1);
      for (size_t i = 0; i < n; ++i) u16(t, 0);  // idRangeOffset
      return t;
    }
    case 6: {
      const uint32_t first = s.glyphs.empty() ? 0 : s.glyphs.begin()->first;
      const uint32_t last = s.glyphs.empty() ? 0 : s.glyphs.rbegin()->first;
      // The format stores one unbroken range, so codes missing inside it get glyph 0. Mapping only
      // 0x41 and 0x43 gives a count of 3 and a length of 16.
      const uint32_t count = s.glyphs.empty() ? 0 : last - first + 1;
      u16(t, 6);
      u16(t, 10 + 2 * count);
      u16(t, 0);
      u16(t, first);
      u16(t, count);
      for (uint32_t c = first; c < first + count; ++c) {
        auto it = s.glyphs.find(c);
        u16(t, it == s.glyphs.end() ? 0 : it->second);
      }
      return t;
    }
    case 12: {
      u16(t, 12);
      u16(t, 0);
      u32(t, static_cast<uint32_t>(16 + 12 * s.glyphs.size()));
      u32(t, 0);
      u32(t, static_cast<uint32_t>(s.glyphs.size()));
      // Each code point is a group of its own, with start equal to end, even when neighbours could
      // share one; that keeps the length at 16 + 12 per entry.
      for (const auto& [c, g] : s.glyphs) {
        u32(t, c);
        u32(t, c);
        u32(t, g);
      }
      return t;
    }
    default:
      throw std::runtime_error("sfnt builder: cmap format " + std::to_string(s.format) + " needs raw bytes");
  }
}

std::string cmap_table(const std::vector<CmapSubtable>& subtables) {
  std::string head, body;
  u16(head, 0);
  u16(head, static_cast<uint32_t>(subtables.size()));
  // Offsets count from the start of the cmap table, and the subtables follow all the records: with
  // two records the first lies at 4 + 16 = 20.
  const uint32_t start = static_cast<uint32_t>(4 + 8 * subtables.size());
  for (const auto& s : subtables) {
    u16(head, s.platform);
    u16(head, s.encoding);
    if (s.bad_offset) {
      u32(head, s.bad_offset);
      continue;
    }
    u32(head, start + static_cast<uint32_t>(body.size()));
    body += cmap_subtable(s);
    while (body.size() % 2) body.push_back('\0');
  }
  return head + body;
}

std::string name_table(const std::vector<NameRecord>& names) {
  std::string t, storage;
  u16(t, 0);
  u16(t, static_cast<uint32_t>(names.size()));
  // Strings begin after the 6-byte header and the 12-byte records; the offset inside each record
  // counts from there, not from the table's start.
  u16(t, static_cast<uint32_t>(6 + 12 * names.size()));
  for (const auto& n : names) {
    u16(t, n.platform);
    u16(t, n.encoding);
    u16(t, n.language);
    u16(t, n.name_id);
    u16(t, static_cast<uint32_t>(n.bytes.size()));
    u16(t, static_cast<uint32_t>(storage.size()));
    storage += n.bytes;
  }
  return t + storage;
}

std::string head_table() {
  std::string t;
  u32(t, 0x00010000);
  u32(t, 0x00010000);
  u32(t, 0);  // checkSumAdjustment
  u32(t, 0x5F0F3CF5);
  u16(t, 0x000B);
  u16(t, 1000);
  for (int i = 0; i < 4; ++i) u32(t, 0);  // created, modified
  u16(t, 0);
  u16(t, 0xFF38);  // yMin -200
  u16(t, 1000);
  u16(t, 800);
  u16(t, 0);
  u16(t, 8);
  u16(t, 2);
  u16(t, 0);  // indexToLocFormat: short
  u16(t, 0);
  return t;
}

std::string hhea_table(uint16_t glyphs) {
  std::string t;
  u32(t, 0x00010000);
  u16(t, 800);
  u16(t, 0xFF38);
  u16(t, 0);
  u16(t, 500);
  u16(t, 0);
  u16(t, 0);
  u16(t, 500);
  u16(t, 1);
  u16(t, 0);
  u16(t, 0);
  for (int i = 0; i < 4; ++i) u16(t, 0);
  u16(t, 0);
  // Every glyph has a full metric, so hmtx must hold 4 bytes for each of them.
  u16(t, glyphs);
  return t;
}

std::string maxp_table(uint16_t glyphs, bool cff) {
  std::string t;
  // Version 0.5, used with CFF outlines, ends after the glyph count; version 1.0 needs 13 more
  // fields, of which only maxZones is not 0 here.
  u32(t, cff ? 0x00005000 : 0x00010000);
  u16(t, glyphs);
  if (!cff) {
    for (int i = 0; i < 13; ++i) u16(t, i == 0 || i == 2 ? 0 : (i == 4 ? 1 : 0));
  }
  return t;
}

std::string cff_table(uint16_t glyphs) {
  std::string t;
  u8(t, 1);
  u8(t, 0);
  u8(t, 4);
  u8(t, 4);  // offSize of the whole table
  // Name INDEX
  const std::string name = "TestFont";
  u16(t, 1);
  u8(t, 1);
  u8(t, 1);
  // INDEX offsets count from 1, so the end offset is 1 plus the data length, 9 for this name.
  u8(t, static_cast<uint8_t>(1 + name.size()));
  t += name;
  // Top DICT INDEX, one dict of fixed length: CharStrings (17) and Private (18).
  constexpr uint32_t kDictLen = 5 + 1 + 5 + 5 + 1;
  // The dict holds offsets of data that comes after it. Its 5-byte integers fix its length at 17
  // whatever their values, so all positions are known before it is written. With 100 glyphs the
  // dict's INDEX starts at 17, CharStrings at 43 and Private at 43 + 305 = 348. A change to
  // anything written below must be matched in these sums.
  const uint32_t top_at = static_cast<uint32_t>(t.size());
  const uint32_t after_top = top_at + 2 + 1 + 2 + kDictLen;
  const uint32_t strings_at = after_top;
  const uint32_t gsubrs_at = strings_at + 2;
  const uint32_t charstrings_at = gsubrs_at + 2;
  const uint32_t off_size = 2;
  const uint32_t charstrings_len = 2 + 1 + off_size * (glyphs + 1u) + glyphs;
  const uint32_t private_at = charstrings_at + charstrings_len;
  const std::string priv = "\x8b\x14";  // defaultWidthX 0
  u16(t, 1);
  u8(t, 1);
  u8(t, 1);
  u8(t, static_cast<uint8_t>(1 + kDictLen));
  i32_cff(t, charstrings_at);
  u8(t, 17);
  i32_cff(t, static_cast<uint32_t>(priv.size()));
  i32_cff(t, private_at);
  u8(t, 18);
  u16(t, 0);  // String INDEX
  u16(t, 0);  // Global Subr INDEX
  u16(t, glyphs);
  u8(t, static_cast<uint8_t>(off_size));
  // One more offset than glyphs: each charstring is a single byte, so the offsets rise by 1 and
  // the last marks the end.
  for (uint32_t i = 0; i <= glyphs; ++i) u16(t, 1 + i);
  for (uint32_t i = 0; i < glyphs; ++i) u8(t, 14);  // endchar
  t += priv;
  return t;
}

std::string post_table() {
  std::string t;
  u32(t, 0x00030000);
  for (int i = 0; i < 7; ++i) u32(t, 0);
  return t;
}

uint32_t checksum(const std::string& table) {
  uint32_t sum = 0;
  for (size_t i = 0; i < table.size(); i += 4) {
    uint32_t word = 0;
    // Bytes missing from the last word count as 0, so the sum is the same as over the table with
    // its padding. It wraps modulo 2^32, as the format wants.
    for (size_t k = 0; k < 4; ++k)
      word = (word << 8) | (i + k < table.size() ? static_cast<uint8_t>(table[i + k]) : 0u);
    sum += word;
  }
  return sum;
}

std::string assemble(bool cff, std::vector<std::pair<std::string, std::string>> tables) {
  // The directory must be in tag order for readers that search it by halves. The list is a copy,
  // so the caller's order stays as it was.
  std::sort(tables.begin(), tables.end());
  std::string out;
  u32(out, cff ? 0x4F54544F : 0x00010000);
  const uint32_t n = static_cast<uint32_t>(tables.size());
  uint32_t search = 1, selector = 0;
  while (search * 2 <= n) {
    search *= 2;
    ++selector;
  }
  u16(out, n);
  // With 9 tables search is 8 and selector 3, so the fields are 128, 3 and 144 - 128 = 16.
  u16(out, search * 16);
  u16(out, selector);
  u16(out, n * 16 - search * 16);
  uint32_t at = 12 + 16 * n;
  std::string data;
  for (const auto& [tag, bytes] : tables) {
    out += tag;
    u32(out, checksum(bytes));
    u32(out, at + static_cast<uint32_t>(data.size()));
    // The length leaves out the padding added below, which only brings the next table to a
    // multiple of 4.
    u32(out, static_cast<uint32_t>(bytes.size()));
    data += bytes;
    while (data.size() % 4) data.push_back('\0');
  }
  return out + data;
}

}  // namespace

std::map<uint32_t, uint16_t> ascii_glyphs(std::string_view except) {
  std::map<uint32_t, uint16_t> map;
  // The space gets glyph 1 and '~' glyph 95. Excluded characters leave gaps and the others keep
  // their ids; glyph 0 stays free for the missing glyph.
  for (uint32_t c = 0x20; c <= 0x7e; ++c)
    if (except.find(static_cast<char>(c)) == std::string_view::npos) map[c] = static_cast<uint16_t>(c - 0x1f);
  return map;
}

std::string utf16be(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xf0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xe0) {
      cp = b & 0x0f;
      len = 3;
    } else if (b >= 0xc0) {
      cp = b & 0x1f;
      len = 2;
    }
    // A sequence cut off by the end of the text is decoded from the bytes there are, without
    // reading past them.
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
    i += len;
    // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
    // 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      u16(out, 0xd800 + (cp >> 10));
      u16(out, 0xdc00 + (cp & 0x3ff));
    } else {
      u16(out, cp);
    }
  }
  return out;
}

NameRecord windows_name(uint16_t name_id, std::string_view utf8) {
  return {3, 1, 0x409, name_id, utf16be(utf8)};
}
NameRecord mac_name(uint16_t name_id, std::string_view text) {
  return {1, 0, 0, name_id, std::string(text)};
}
NameRecord unicode_name(uint16_t name_id, std::string_view utf8) {
  return {0, 3, 0, name_id, utf16be(utf8)};
}

SfntSpec text_font_spec() {
  SfntSpec spec;
  spec.cmaps = {{3, 1, 4, ascii_glyphs(), {}}};
  spec.names = {windows_name(1, "Test Sans"), windows_name(2, "Regular")};
  return spec;
}

std::string build_sfnt(const SfntSpec& spec) {
  const uint16_t glyphs = spec.glyph_count;
  std::vector<std::pair<std::string, std::string>> tables;
  tables.emplace_back("head", head_table());
  tables.emplace_back("hhea", hhea_table(glyphs));
  tables.emplace_back("maxp", maxp_table(glyphs, spec.cff));
  std::string hmtx;
  for (uint16_t i = 0; i < glyphs; ++i) {
    u16(hmtx, 500);
    u16(hmtx, 0);
  }
  tables.emplace_back("hmtx", hmtx);
  tables.emplace_back("post", post_table());
  if (spec.cff) {
    tables.emplace_back("CFF ", cff_table(glyphs));
  } else {
    // Short offsets, 2 bytes each, to match indexToLocFormat in head. With all of them 0, every
    // glyph has length 0, and the 4 bytes of glyf are there only so that the table is not empty.
    tables.emplace_back("loca", std::string(2u * (glyphs + 1u), '\0'));
    tables.emplace_back("glyf", std::string(4, '\0'));
  }
  if (spec.with_cmap) tables.emplace_back("cmap", cmap_table(spec.cmaps));
  tables.emplace_back("name", name_table(spec.names));
  std::string font = assemble(spec.cff, tables);
  if (spec.total_size == 0) return font;
  // The pad table adds a directory entry (16 bytes) and its own length.
  const uint64_t base = font.size() + 16;
  // Every table is padded to 4 bytes, so only multiples of 4 can be reached. For a font of 2000
  // bytes and a target of 4096, base is 2016 and the pad table gets 2080 bytes.
  if (spec.total_size % 4 != 0 || spec.total_size < base)
    throw std::runtime_error("sfnt builder: cannot pad to that size");
  tables.emplace_back("zpad", std::string(static_cast<size_t>(spec.total_size - base), '\0'));
  // Assembled anew rather than appended to, because the extra directory entry moves every table's
  // offset by 16.
  font = assemble(spec.cff, tables);
  if (font.size() != spec.total_size) throw std::runtime_error("sfnt builder: padding missed its size");
  return font;
}

}  // namespace testsupport
