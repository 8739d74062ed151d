// Importing the player's own font: strict base64, the signature test, face 0
// read with FreeType (character map and family name), then the store writes
// and the selection under FONT_STORE_LOCK. Runs on the main thread.
//
// FreeType drops character-map subtables that fail its validation. The walk
// below follows the table's own records and treats a record FreeType dropped
// as a subtable that cannot be read, which ends the walk for that character.
// What FreeType's validator refuses is therefore what "cannot be read" means
// here (a record whose offset lies outside the table, a format it does not
// know, a subtable whose own length or segment arrays do not hold).
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <memory>

#include "fonts/fonts.h"
#include "framework/app.h"
#include "platform/os_file.h"
#include "util/base64.h"

namespace fonts {
namespace {

using util::ErrorCode;
using util::Result;

constexpr const char* kTooLargeText = "Choose a font smaller than 8 MB.";
constexpr const char* kUnreadable = "The font file could not be read.";
constexpr const char* kNotSfnt = "Choose a TTF or OTF font smaller than 8 MB.";
constexpr const char* kInvalidFont = "This file is not a valid TTF or OTF font.";
constexpr const char* kMissingCharacters = "Choose a text font with letters, numbers and the dollar symbol.";
constexpr const char* kNoFamily = "This font has no readable family name.";
constexpr const char* kTooManyFonts = "Remove a custom font before importing another. You can keep up to 32.";

struct LibraryDone {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDone {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDone>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDone>;

uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                               static_cast<unsigned char>(b[at + 1]));
}
uint32_t be32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(be16(b, at)) << 16) | be16(b, at + 2);
}

bool is_asked(FT_UShort platform, FT_UShort encoding, long format) {
  if (platform == 0) return true;
  if (platform == 3 && encoding == 1) return true;
  return platform == 3 && encoding == 10 && (format == 12 || format == 13);
}

// One record of the cmap table, and the FreeType charmap that serves it
// (none when FreeType dropped the subtable).
struct Subtable {
  uint16_t platform, encoding;
  long format;
  FT_CharMap charmap;
};

// The cmap's records in table order, each matched to FreeType's charmaps,
// which keep the table's order for the subtables FreeType accepted. Without
// a cmap table: none.
std::optional<std::vector<Subtable>> read_subtables(FT_Face face) {
  FT_ULong length = 0;
  if (FT_Load_Sfnt_Table(face, TTAG_cmap, 0, nullptr, &length) != 0 || length < 4) return std::nullopt;
  std::string table(length, '\0');
  if (FT_Load_Sfnt_Table(face, TTAG_cmap, 0, reinterpret_cast<FT_Byte*>(table.data()), &length) != 0)
    return std::nullopt;
  const size_t count = be16(table, 2);
  std::vector<Subtable> out;
  int next = 0;  // FreeType's next unmatched charmap
  for (size_t i = 0; i < count && 4 + 8 * i + 8 <= table.size(); ++i) {
    const size_t at = 4 + 8 * i;
    Subtable s{be16(table, at), be16(table, at + 2), -1, nullptr};
    const uint32_t offset = be32(table, at + 4);
    if (offset <= table.size() - 2) s.format = be16(table, offset);
    if (s.format >= 0 && next < face->num_charmaps) {
      FT_CharMap m = face->charmaps[next];
      if (m->platform_id == s.platform && m->encoding_id == s.encoding && FT_Get_CMap_Format(m) == s.format) {
        s.charmap = m;
        ++next;
      }
    }
    out.push_back(s);
  }
  return out;
}

bool maps_character(FT_Face face, const std::vector<Subtable>& subtables, FT_ULong code) {
  for (const auto& s : subtables) {
    if (!s.charmap) return false;  // cannot be read: the walk ends
    if (!is_asked(s.platform, s.encoding, s.format)) continue;
    if (s.format == 8 || s.format == 14) continue;
    if (FT_Set_Charmap(face, s.charmap) != 0) return false;
    if (FT_Get_Char_Index(face, code) != 0) return true;
  }
  return false;
}

// UTF-16 big-endian to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes, std::vector<char32_t>& chars) {
  if (bytes.size() % 2) return std::nullopt;
  chars.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t u = be16(bytes, i);
    if (u >= 0xdc00 && u <= 0xdfff) return std::nullopt;
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 4 > bytes.size()) return std::nullopt;
      const char32_t low = be16(bytes, i + 2);
      if (low < 0xdc00 || low > 0xdfff) return std::nullopt;
      u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
      i += 2;
    }
    chars.push_back(u);
  }
  std::string out;
  for (char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// The record's trimmed text when it qualifies as a family name.
std::optional<std::string> qualifying_name(const FT_SfntName& name) {
  const bool readable = name.platform_id == 0 || (name.platform_id == 3 && name.encoding_id <= 1);
  if (!readable) return std::nullopt;
  std::vector<char32_t> chars;
  auto text =
      utf16be_to_utf8(std::string_view(reinterpret_cast<const char*>(name.string), name.string_len), chars);
  if (!text || text->size() > kMaxFamilyNameBytes) return std::nullopt;
  for (char32_t c : chars)
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
  size_t first = 0, last = chars.size();
  while (first < last && is_white_space(chars[first])) ++first;
  while (last > first && is_white_space(chars[last - 1])) --last;
  if (first == last) return std::nullopt;
  size_t from = 0, to = 0;
  for (size_t i = 0; i < first; ++i) from += utf8_length(chars[i]);
  to = from;
  for (size_t i = first; i < last; ++i) to += utf8_length(chars[i]);
  return text->substr(from, to - from);
}

std::optional<std::string> family_name(FT_Face face) {
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UShort wanted : {FT_UShort{16}, FT_UShort{1}}) {
    for (FT_UInt i = 0; i < count; ++i) {
      FT_SfntName name;
      if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != wanted) continue;
      if (auto text = qualifying_name(name)) return text;
    }
  }
  return std::nullopt;
}

bool folder_exists(const path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

Result<std::string> imported_font_family(std::string_view bytes) {
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0)
    return util::fail(ErrorCode::unavailable, kInvalidFont, "FreeType could not start");
  Library library(raw_library);
  FT_Face raw_face = nullptr;
  if (const FT_Error e = FT_New_Memory_Face(library.get(), reinterpret_cast<const FT_Byte*>(bytes.data()),
                                            static_cast<FT_Long>(bytes.size()), 0, &raw_face);
      e != 0)
    return util::fail(ErrorCode::invalid, kInvalidFont, "FreeType error " + std::to_string(e));
  Face face(raw_face);
  const auto subtables = read_subtables(face.get());
  if (!subtables) return util::fail(ErrorCode::invalid, kMissingCharacters, "no character map");
  for (char c : std::string_view("Aa09$"))
    if (!maps_character(face.get(), *subtables, static_cast<unsigned char>(c)))
      return util::fail(ErrorCode::invalid, kMissingCharacters, std::string("unmapped: ") + c);
  auto family = family_name(face.get());
  if (!family) return util::fail(ErrorCode::invalid, kNoFamily);
  return std::move(*family);
}

Result<FontStatus> import_font_pack(const framework::AppHandle& app, std::string data) {
  if (data.size() > kMaxImportText) return util::fail(ErrorCode::too_large, kTooLargeText);
  auto decoded = util::base64_decode(data);
  std::string{}.swap(data);  // the text is released once decoded
  if (!decoded) return util::fail(ErrorCode::invalid, kUnreadable);
  const std::string bytes = std::move(*decoded);
  if (bytes.size() < 4 || bytes.size() > kMaxImportBytes || !is_sfnt_font(bytes))
    return util::fail(ErrorCode::invalid, kNotSfnt);
  const std::string family = MAVREN_TRY(imported_font_family(bytes));

  std::lock_guard store(FONT_STORE_LOCK);
  const path root = MAVREN_TRY(font_store_root(app));
  const std::string digest = sha256_hex(bytes);
  const std::string id = "custom-" + digest;
  const path folder = root / "packs" / id;
  // A font imported before (wholly or not) is written again, whatever the count.
  if (!folder_exists(folder) && list_custom_fonts(root).size() >= kMaxCustomFonts)
    return util::fail(ErrorCode::refused, kTooManyFonts);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return util::fail(ErrorCode::io, platform::os_error_text(ec), ec.message());
  MAVREN_TRY(platform::replace_file(folder / "font.ttf", bytes));
  MAVREN_TRY(write_json_file(folder / "custom.json", custom_font_record({id, family, family})));
  MAVREN_TRY(write_json_file(folder / "ready.json", cached_record({{"font.ttf", digest}})));
  MAVREN_TRY(write_json_file(root / "selection.json", selection_record(id)));
  return build_font_status(app);
}

}  // namespace fonts
