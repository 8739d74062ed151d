// The JSON forms of the settings: the readers of the command arguments and of
// the file, and the writers of the answer and of the file.
#include <array>

#include "settings/settings.h"
#include "util/utf8.h"

namespace settings {
namespace {

namespace jr = util::jsonread;

constexpr std::array<std::string_view, 7> SETTINGS_FIELDS = {"resolution",  "displayMode", "launchOptions",
                                                             "afterLaunch", "closeToTray", "discordPresence",
                                                             "autoUpdate"};
constexpr std::array<std::string_view, 2> RESOLUTION_FIELDS = {"width", "height"};
constexpr std::array<std::string_view, 2> REQUEST_FIELDS = {"settings", "startWithWindows"};
constexpr std::array<std::string_view, 4> DISPLAY_MODES = {"default", "fullscreen", "windowed", "borderless"};
constexpr std::array<std::string_view, 3> AFTER_LAUNCH_VALUES = {"minimize", "tray", "stay"};

// The index of `name` in `names`; `name` is one of them (read_variant checked).
template <size_t N>
size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return 0;
}

util::Result<Resolution> read_resolution(const util::Json& value) {
  auto record = jr::RecordReader::open(value, "Resolution", RESOLUTION_FIELDS, true);
  if (!record) return std::unexpected(record.error());
  Resolution out;
  uint32_t* targets[] = {&out.width, &out.height};
  for (size_t i = 0; i < RESOLUTION_FIELDS.size(); ++i) {
    auto field = record->required(i);
    if (!field) return std::unexpected(field.error());
    auto n = jr::read_unsigned(**field, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    *targets[i] = static_cast<uint32_t>(*n);
  }
  return out;
}

util::Result<void> read_flag(const util::Json* field, bool& target) {
  if (!field) return {};
  auto b = jr::read_bool(*field);
  if (!b) return std::unexpected(b.error());
  target = *b;
  return {};
}

}  // namespace

std::string_view to_string(DisplayMode mode) {
  return DISPLAY_MODES[static_cast<size_t>(mode)];
}

std::string_view to_string(AfterLaunch after) {
  return AFTER_LAUNCH_VALUES[static_cast<size_t>(after)];
}

util::Result<LauncherSettings> read_launcher_settings_arg(const util::Json& value) {
  // Every field may be left out, also at the end of the array form.
  auto record = jr::RecordReader::open(value, "LauncherSettings", SETTINGS_FIELDS, true, 0);
  if (!record) return std::unexpected(record.error());
  LauncherSettings out;
  if (const auto* field = record->field(0); field && !field->is_null()) {
    auto resolution = read_resolution(*field);
    if (!resolution) return std::unexpected(resolution.error());
    out.resolution = *resolution;
  }
  if (const auto* field = record->field(1)) {
    auto name = jr::read_variant(*field, DISPLAY_MODES);
    if (!name) return std::unexpected(name.error());
    out.displayMode = static_cast<DisplayMode>(index_of(DISPLAY_MODES, *name));
  }
  if (const auto* field = record->field(2)) {
    auto text = jr::read_string(*field);
    if (!text) return std::unexpected(text.error());
    out.launchOptions = std::move(*text);
  }
  if (const auto* field = record->field(3)) {
    auto name = jr::read_variant(*field, AFTER_LAUNCH_VALUES);
    if (!name) return std::unexpected(name.error());
    out.afterLaunch = static_cast<AfterLaunch>(index_of(AFTER_LAUNCH_VALUES, *name));
  }
  for (auto [i, target] :
       {std::pair<size_t, bool*>{4, &out.closeToTray}, std::pair<size_t, bool*>{5, &out.discordPresence},
        std::pair<size_t, bool*>{6, &out.autoUpdate}}) {
    if (auto r = read_flag(record->field(i), *target); !r) return std::unexpected(r.error());
  }
  return out;
}

util::Result<SaveSettingsRequest> read_save_settings_request(const util::Json& value) {
  auto record = jr::RecordReader::open(value, "SaveSettingsRequest", REQUEST_FIELDS, true);
  if (!record) return std::unexpected(record.error());
  SaveSettingsRequest out;
  auto settings_field = record->required(0);
  if (!settings_field) return std::unexpected(settings_field.error());
  auto settings = read_launcher_settings_arg(**settings_field);
  if (!settings) return std::unexpected(settings.error());
  out.settings = std::move(*settings);
  auto start_field = record->required(1);
  if (!start_field) return std::unexpected(start_field.error());
  auto start = jr::read_bool(**start_field);
  if (!start) return std::unexpected(start.error());
  out.startWithWindows = *start;
  return out;
}

std::optional<LauncherSettings> read_settings_file(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // The strict parse refuses a BOM, a key given twice and trailing text.
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto settings = read_launcher_settings_arg(*json);
  if (!settings) return std::nullopt;
  if (settings->resolution && !resolution_supported(*settings->resolution)) return std::nullopt;
  if (!parse_launch_options(settings->launchOptions)) return std::nullopt;
  return std::move(*settings);
}

util::Json to_json(const Resolution& resolution) {
  util::Json out = util::Json::object();
  out["width"] = resolution.width;
  out["height"] = resolution.height;
  return out;
}

util::Json to_json(const LauncherSettings& settings) {
  util::Json out = util::Json::object();
  out["resolution"] = settings.resolution ? to_json(*settings.resolution) : util::Json(nullptr);
  out["displayMode"] = std::string(to_string(settings.displayMode));
  out["launchOptions"] = settings.launchOptions;
  out["afterLaunch"] = std::string(to_string(settings.afterLaunch));
  out["closeToTray"] = settings.closeToTray;
  out["discordPresence"] = settings.discordPresence;
  out["autoUpdate"] = settings.autoUpdate;
  return out;
}

util::Json to_json(const LauncherSettingsView& view) {
  util::Json out = util::Json::object();
  out["settings"] = to_json(view.settings);
  out["startWithWindows"] = view.startWithWindows;
  out["startWithWindowsSupported"] = view.startWithWindowsSupported;
  return out;
}

std::string settings_file_text(const LauncherSettings& settings) {
  return util::to_pretty_json(to_json(settings));
}

}  // namespace settings
