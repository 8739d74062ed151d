// The font commands: status, download, import, selection and removal.
#include "commands/registry.h"
#include "fonts/fonts.h"
#include "framework/app.h"
#include "game/discovery.h"
#include "platform/os_file.h"
#include "service_config/service_config.h"

namespace fonts {
namespace {

using util::ErrorCode;
using util::Json;
using util::Result;

// Any error counts as no: the error_code overload keeps the query from throwing, so an unreadable
// path looks the same as a missing file.
bool is_file(const path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

Result<Json> status_answer(const Result<FontStatus>& status) {
  if (!status) return std::unexpected(status.error());
  return to_json(*status);
}

}  // namespace

// Without an id the checks are skipped and the record written clears the selection. The lock is
// not recursive, so callers must not already hold it.
Result<FontStatus> select_font_pack(const framework::AppHandle& app, const std::optional<std::string>& id) {
  std::lock_guard lock(FONT_STORE_LOCK);
  const path root = MAVREN_TRY(font_store_root(app));
  if (id) {
    const Pack pack = MAVREN_TRY(resolve_font_pack(font_catalog(app), root, *id));
    // download_font_pack writes ready.json last, so its presence marks a complete pack.
    if (!is_file(root / "packs" / *id / "ready.json"))
      return util::fail(ErrorCode::not_found, "Download this font pack first.");
    if (pack.format == "classic") {
      // With no game folder found, a classic pack may still be selected.
      const auto game_folder = game::find_game_folder(game::find_steam_folder());
      if (game_folder && is_file(*game_folder / "csgo" / "panorama" / "fonts" / "fonts.conf"))
        return util::fail(ErrorCode::refused,
                          "This classic pack is for the older Scaleform HUD. Select a Panorama pack for this "
                          "installation.");
    }
  }
  MAVREN_TRY(write_json_file(root / "selection.json", selection_record(id)));
  return build_font_status(app);
}

Result<FontStatus> remove_custom_font(const framework::AppHandle& app, std::string_view id) {
  // The id becomes a folder name that is deleted recursively below. The fixed form, "custom-" and
  // 64 hex digits, leaves no room for separators or "..", and keeps catalog packs out.
  if (!is_custom_font_id(id)) return util::fail(ErrorCode::refused, "Only imported fonts can be removed.");
  std::lock_guard lock(FONT_STORE_LOCK);
  const path root = MAVREN_TRY(font_store_root(app));
  const auto selected = MAVREN_TRY(read_selection(root));
  // The selection is cleared before the files go, so a failure in between cannot leave it naming a
  // deleted font.
  if (selected && *selected == id)
    MAVREN_TRY(write_json_file(root / "selection.json", selection_record(std::nullopt)));
  const path folder = root / "packs" / std::string(id);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is still found and removed. A
  // folder that is already gone counts as success.
  if (std::filesystem::symlink_status(folder, ec).type() != std::filesystem::file_type::not_found && !ec) {
    std::filesystem::remove_all(folder, ec);
    if (ec) return util::fail(ErrorCode::io, platform::os_error_text(ec), ec.message());
  }
  return build_font_status(app);
}

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::Args;
  using mavren::CommandCall;
  using mavren::CommandMode;
  using mavren::read_string_arg;
  registry.add("font_status", CommandMode::sync, [](CommandCall& call) -> Result<Json> {
    // build_font_status expects the lock to be held. The select and remove handlers must not lock
    // here, since their bodies do and a second lock on the same thread would deadlock.
    std::lock_guard lock(FONT_STORE_LOCK);
    return status_answer(build_font_status(call.app()));
  });
  registry.add<std::optional<std::string>>(
      "select_font_pack", CommandMode::sync,
      [](const Args& a) { return a.optional<std::string>("id", read_string_arg); },
      [](CommandCall& call, std::optional<std::string> id) {
        return status_answer(select_font_pack(call.app(), id));
      });
  registry.add<std::string>(
      "import_font_pack", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("data", read_string_arg); },
      [](CommandCall& call, std::string data) {
        return status_answer(import_font_pack(call.app(), std::move(data)));
      });
  registry.add<std::string>(
      "remove_custom_font", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("id", read_string_arg); },
      [](CommandCall& call, std::string id) { return status_answer(remove_custom_font(call.app(), id)); });
  // Asynchronous because it may wait for another download and then for the network, up to 90
  // seconds a request.
  registry.add<std::string>(
      "download_font_pack", CommandMode::async,
      [](const Args& a) { return a.required<std::string>("id", read_string_arg); },
      [](CommandCall& call, std::string id) {
        return status_answer(download_font_pack(call.app(), publishers_of(call.config), id));
      });
}

}  // namespace fonts
