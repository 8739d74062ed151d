// The catalog: FONT_CATALOG, its parse into Pack records, the lookup by id and
// the resolution of any pack id, catalogued or imported.
#include <array>

#include "fonts/fonts.h"
#include "framework/app.h"
#include "framework/embedded.h"

namespace fonts {
namespace {

using util::Json;
using util::Result;

constexpr std::string_view kNotInCatalog = "That font pack is not in the catalog.";
constexpr std::string_view kImportAgain = "Import this custom font again.";

// The user gets the general sentence, while the exact reason travels as the error's detail.
std::unexpected<util::Error> broken(std::string why) {
  return util::fail(util::ErrorCode::failed, std::string(kBrokenCatalog), std::move(why));
}

}  // namespace

std::string_view embedded_font_catalog() {
  static const std::string_view text = framework::embedded_file("data/fonts/catalog.json").value_or("");
  return text;
}

// A catalog held in the application state takes precedence; one with empty text counts as absent,
// and the embedded catalog is used.
std::string_view font_catalog(const framework::AppHandle& app) {
  if (auto managed = app.state<FontCatalog>(); managed && !managed->text.empty()) return managed->text;
  return embedded_font_catalog();
}

// All or nothing: one entry without one of the six strings fails the whole catalog. Other keys are
// ignored.
Result<std::vector<Pack>> parse_font_catalog(std::string_view catalog) {
  auto parsed = util::parse_json_strict(catalog);
  if (!parsed) return broken(parsed.error().message);
  if (!parsed->is_array()) return broken("the catalog is not an array");
  std::vector<Pack> packs;
  packs.reserve(parsed->size());
  static constexpr std::array<std::string_view, 6> keys{"id",  "format", "family",
                                                        "url", "sha256", "licenseUrl"};
  for (const Json& e : *parsed) {
    if (!e.is_object()) return broken("a catalog entry is not an object");
    // The pointers refer into `parsed`, which outlives the loop, so each string is copied once,
    // into its Pack.
    std::array<const Json*, keys.size()> v{};
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = e.find(std::string(keys[i]));
      if (it == e.end() || !it->is_string())
        return broken("a catalog entry lacks the string " + std::string(keys[i]));
      v[i] = &*it;
    }
    // The indexes follow `keys`, but Pack takes the family before the format, hence v[2] before
    // v[1]. Adding or moving a key means renumbering this line.
    packs.push_back(Pack{v[0]->get<std::string>(), v[2]->get<std::string>(), v[1]->get<std::string>(),
                         v[3]->get<std::string>(), v[4]->get<std::string>(), v[5]->get<std::string>()});
  }
  return packs;
}

Result<Pack> find_catalog_pack(std::string_view catalog, std::string_view id) {
  for (auto& pack : MAVREN_TRY(parse_font_catalog(catalog)))
    if (pack.id == id) return std::move(pack);
  return util::fail(util::ErrorCode::not_found, std::string(kNotInCatalog));
}

// An imported font gets a Pack made up on the spot. The part of its id after the first 7
// characters serves as the SHA-256, which apply_font_to_game later compares with the font file. An
// id whose font is no longer in the store asks for a new import.
Result<Pack> resolve_font_pack(std::string_view catalog, const path& store_root, std::string_view id) {
  if (is_custom_font_id(id)) {
    for (const auto& font : list_custom_fonts(store_root)) {
      if (font.id != id) continue;
      return Pack{std::string(id), font.family, "panorama", "", std::string(id.substr(7)), ""};
    }
    return util::fail(util::ErrorCode::not_found, std::string(kImportAgain));
  }
  return find_catalog_pack(catalog, id);
}

}  // namespace fonts
