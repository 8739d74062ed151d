// The font store: its root, the selection, the downloaded catalog packs, the
// imported fonts and the status every font command answers.
#include <unicode/ustring.h>

#include <algorithm>
#include <tuple>

#include "fonts/fonts.h"
#include "framework/app.h"
#include "game/discovery.h"
#include "game/game.h"
#include "platform/os_file.h"
#include "util/utf8_lossy.h"

namespace fonts {
namespace {

using util::Json;
using util::Result;

// The error_code overload makes a missing path or a failed lookup answer false instead of
// throwing, so callers can probe files that may not be there.
bool is_file(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One step of the listing: the imported font of this `packs` entry, or none.
std::optional<CustomFont> read_custom_font_folder(const std::filesystem::directory_entry& entry) {
  // Lossy decoding can only put replacement characters into a malformed name, and those fail the
  // hex test in is_custom_font_id.
  std::string name = util::decode_utf8_lossy(entry.path().filename().native());
  if (!is_custom_font_id(name)) return std::nullopt;
  // The import writes ready.json after font.ttf and custom.json, so a folder without it holds an
  // import that did not finish and stays out of the list.
  if (!is_file(entry.path() / "ready.json")) return std::nullopt;
  auto text = platform::read_regular_file(entry.path() / "custom.json", kMaxStoreFileBytes);
  if (!text) return std::nullopt;
  auto font = parse_custom_font(*text);
  if (!font) return std::nullopt;
  // The folder name serves as the id. The id inside custom.json must parse but is then dropped, so
  // a record cannot claim another folder.
  return CustomFont{std::move(name), std::move(font->name), std::move(font->family)};
}

}  // namespace

// import_font_pack still holds this mutex when it calls build_font_status, and std::mutex is not
// recursive, so the listing and status functions below must not take it themselves.
std::mutex FONT_STORE_LOCK;

bool is_custom_font_id(std::string_view id) {
  constexpr std::string_view prefix = "custom-";
  // Seven prefix characters and 64 hex digits make 71. The id doubles as a folder name, so the hex
  // rule also keeps separators and dots out of the path.
  if (id.size() != prefix.size() + 64 || !id.starts_with(prefix)) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), is_hex);
}

Json to_json(const FontStatus& s) {
  Json j = Json::object();
  // The key stays present when nothing is selected, with null as its value.
  j["selectedId"] = s.selectedId ? Json(*s.selectedId) : Json(nullptr);
  j["downloadedIds"] = Json::array();
  for (const auto& id : s.downloadedIds) j["downloadedIds"].push_back(id);
  j["gameInstalled"] = s.gameInstalled;
  j["gameRunning"] = s.gameRunning;
  j["gameUi"] = s.gameUi;
  j["customFonts"] = Json::array();
  for (const auto& f : s.customFonts) j["customFonts"].push_back(custom_font_record(f));
  return j;
}

Result<path> font_store_root_in(const std::optional<std::string>& app_local_data_dir) {
  // An empty directory is refused like a missing one, because joining it with "fonts" would give a
  // relative path that depends on the working directory.
  if (!app_local_data_dir || app_local_data_dir->empty())
    return util::fail(util::ErrorCode::unavailable, "Font storage is unavailable.");
  return path(*app_local_data_dir) / "fonts";
}

Result<path> font_store_root(const framework::AppHandle& app) {
  return font_store_root_in(app.app_local_data_dir());
}

Result<std::optional<std::string>> read_selection(const path& store_root) {
  auto text = platform::read_regular_file(store_root / "selection.json", kMaxStoreFileBytes);
  if (!text) {
    // No selection file means nothing is selected, which is an empty optional and not an error. An
    // oversized file counts as bad content (invalid), any other failure as io.
    if (text.error().code == util::ErrorCode::not_found) return std::optional<std::string>();
    if (text.error().code == util::ErrorCode::too_large)
      return util::fail(util::ErrorCode::invalid, "Font preferences could not be read.",
                        text.error().message);
    return util::fail(util::ErrorCode::io, "Font preferences could not be opened.", text.error().message);
  }
  auto selected = parse_selection(*text);
  if (!selected)
    return util::fail(util::ErrorCode::invalid, "Font preferences could not be read.",
                      selected.error().message);
  return *selected;
}

std::vector<std::string> downloaded_pack_ids(const path& store_root, const std::vector<Pack>& catalog) {
  std::vector<std::string> ids;
  // The ids follow the catalog's order. The presence of ready.json is the whole test; the digests
  // it records are not compared here.
  for (const auto& pack : catalog)
    if (is_file(store_root / "packs" / pack.id / "ready.json")) ids.push_back(pack.id);
  return ids;
}

std::string unicode_lower(std::string_view text) {
  // UTF-8 to UTF-16, ICU's full lower-case mapping of the root locale, and back.
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_len = 0;
  // Without a buffer ICU only measures: it stores the needed length and reports
  // U_BUFFER_OVERFLOW_ERROR, the expected outcome here. Malformed UTF-8 gives another failure, and
  // the text comes back unchanged.
  u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<size_t>(wide_len), u'\0');
  // ICU functions return at once when the status passed in is already a failure, so it is reset
  // before each call.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), wide_len, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full case mapping lengthens a text at most threefold.
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t lower_len =
      u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<size_t>(lower_len));
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  std::string out(static_cast<size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

void sort_custom_fonts(std::vector<CustomFont>& fonts) {
  // Stable on the lower-cased name: equal names keep their listing order. The
  // listing position is part of the key (libstdc++'s stable_sort uses a
  // buffer facility that C++23 deprecates, which clang reports).
  struct Keyed {
    std::string lower;
    size_t listed;
    CustomFont font;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(fonts.size());
  // A braced list is evaluated left to right, so the name is lower-cased before the move empties
  // the font.
  for (size_t i = 0; i < fonts.size(); ++i)
    keyed.push_back({unicode_lower(fonts[i].name), i, std::move(fonts[i])});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.lower, a.listed) < std::tie(b.lower, b.listed);
  });
  fonts.clear();
  for (auto& k : keyed) fonts.push_back(std::move(k.font));
}

std::vector<CustomFont> list_custom_fonts(const path& store_root) {
  std::vector<CustomFont> fonts;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_root / "packs", ec);
  // A store without a packs folder has no imported fonts; that is not an error.
  if (ec) return fonts;
  // The limit applies in directory order, before sorting, so with more valid folders than that the
  // directory decides which ones are listed. Entries that are not complete fonts do not count.
  for (const std::filesystem::directory_iterator end; it != end && fonts.size() < kMaxCustomFonts;
       it.increment(ec)) {
    if (ec) break;
    if (auto font = read_custom_font_folder(*it)) fonts.push_back(std::move(*font));
  }
  sort_custom_fonts(fonts);
  return fonts;
}

Result<FontStatus> build_font_status_at(std::string_view catalog, const path& store_root) {
  const auto game_folder = game::find_game_folder(game::find_steam_folder());
  FontStatus s;
  // An unreadable selection or catalog fails the whole status, while a damaged imported font is
  // merely left out of customFonts.
  s.selectedId = MAVREN_TRY(read_selection(store_root));
  const auto packs = MAVREN_TRY(parse_font_catalog(catalog));
  s.downloadedIds = downloaded_pack_ids(store_root, packs);
  s.gameRunning = game::GAME_RUNNING.load();
  if (!game_folder)
    s.gameUi = "unknown";
  else
    s.gameUi = is_file(*game_folder / "csgo" / "panorama" / "fonts" / "fonts.conf") ? "panorama" : "classic";
  s.customFonts = list_custom_fonts(store_root);
  s.gameInstalled = game_folder.has_value();
  return s;
}

Result<FontStatus> build_font_status(const framework::AppHandle& app) {
  const path root = MAVREN_TRY(font_store_root(app));
  return build_font_status_at(font_catalog(app), root);
}

}  // namespace fonts
