// The JSON forms of the settings: the readers of the command arguments and of
// the file, and the writers of the answer and of the file.
#include <array>

#include "settings/settings.h"
#include "util/utf8.h"

namespace settings {
namespace {

namespace jr = util::jsonread;

// Position is what counts here: read_launcher_settings_arg asks the record for fields 0 to 6 by
// number, so a name moved or inserted in this list must be matched by the numbers used there.
constexpr std::array<std::string_view, 7> SETTINGS_FIELDS = {"resolution",  "displayMode", "launchOptions",
                                                             "afterLaunch", "closeToTray", "discordPresence",
                                                             "autoUpdate"};
constexpr std::array<std::string_view, 2> RESOLUTION_FIELDS = {"width", "height"};
constexpr std::array<std::string_view, 2> REQUEST_FIELDS = {"settings", "startWithWindows"};
// Must stand in the order of the DisplayMode enumerators. The reader casts an index in this list
// to the enum and to_string casts it back, so "windowed" is read as value 2 and value 2 is written
// as "windowed".
constexpr std::array<std::string_view, 4> DISPLAY_MODES = {"default", "fullscreen", "windowed", "borderless"};
// Tied to the AfterLaunch enumerators by the same pair of casts.
constexpr std::array<std::string_view, 3> AFTER_LAUNCH_VALUES = {"minimize", "tray", "stay"};

// The index of `name` in `names`; `name` is one of them (read_variant checked).
template <size_t N>
size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  // Reached only when the precondition is broken. The answer then looks like a real match of the
  // first name, so callers must run read_variant on the same list first.
  return 0;
}

util::Result<Resolution> read_resolution(const util::Json& value) {
  auto record = MAVREN_TRY(jr::RecordReader::open(value, "Resolution", RESOLUTION_FIELDS, true));
  Resolution out;
  // Runs parallel to RESOLUTION_FIELDS: the field at index i lands in target i, so both lists must
  // change together.
  uint32_t* targets[] = {&out.width, &out.height};
  for (size_t i = 0; i < RESOLUTION_FIELDS.size(); ++i) {
    auto field = MAVREN_TRY(record.required(i));
    // The upper limit is what lets the cast below keep the value. Whether the launcher supports
    // the size is left to resolution_supported, which the callers further up ask.
    auto n = MAVREN_TRY(jr::read_unsigned(*field, UINT32_MAX, "u32"));
    *targets[i] = static_cast<uint32_t>(n);
  }
  return out;
}

// A field that was left out keeps the value the target already has, which is how the defaults of
// LauncherSettings survive.
util::Result<void> read_flag(const util::Json* field, bool& target) {
  if (!field) return {};
  auto b = MAVREN_TRY(jr::read_bool(*field));
  target = b;
  return {};
}

}  // namespace

std::string_view to_string(DisplayMode mode) {
  return DISPLAY_MODES[static_cast<size_t>(mode)];
}

std::string_view to_string(AfterLaunch after) {
  return AFTER_LAUNCH_VALUES[static_cast<size_t>(after)];
}

// Starts from a default record and overwrites just the fields that are present; the first
// unreadable one ends the read with its error. It checks form only: supported resolutions and
// parsable launch options are checked by save_requested_settings and read_settings_file.
util::Result<LauncherSettings> read_launcher_settings_arg(const util::Json& value) {
  // Every field may be left out, also at the end of the array form.
  auto record = MAVREN_TRY(jr::RecordReader::open(value, "LauncherSettings", SETTINGS_FIELDS, true, 0));
  LauncherSettings out;
  // Null and a missing field both mean no chosen resolution. The writer puts null for that case,
  // so the test for null is needed to read back the launcher's own file.
  if (const auto* field = record.field(0); field && !field->is_null()) {
    auto resolution = MAVREN_TRY(read_resolution(*field));
    out.resolution = resolution;
  }
  if (const auto* field = record.field(1)) {
    auto name = MAVREN_TRY(jr::read_variant(*field, DISPLAY_MODES));
    out.displayMode = static_cast<DisplayMode>(index_of(DISPLAY_MODES, name));
  }
  if (const auto* field = record.field(2)) {
    auto text = MAVREN_TRY(jr::read_string(*field));
    out.launchOptions = std::move(text);
  }
  if (const auto* field = record.field(3)) {
    auto name = MAVREN_TRY(jr::read_variant(*field, AFTER_LAUNCH_VALUES));
    out.afterLaunch = static_cast<AfterLaunch>(index_of(AFTER_LAUNCH_VALUES, name));
  }
  // Pairs each flag with its position in SETTINGS_FIELDS.
  for (auto [i, target] :
       {std::pair<size_t, bool*>{4, &out.closeToTray}, std::pair<size_t, bool*>{5, &out.discordPresence},
        std::pair<size_t, bool*>{6, &out.autoUpdate}}) {
    MAVREN_TRY(read_flag(record.field(i), *target));
  }
  return out;
}

// Both outer fields are required, unlike those inside the settings: an empty settings object with
// a startWithWindows flag gives the default record, but leaving out the flag is an error.
util::Result<SaveSettingsRequest> read_save_settings_request(const util::Json& value) {
  auto record = MAVREN_TRY(jr::RecordReader::open(value, "SaveSettingsRequest", REQUEST_FIELDS, true));
  SaveSettingsRequest out;
  auto settings_field = MAVREN_TRY(record.required(0));
  auto settings = MAVREN_TRY(read_launcher_settings_arg(*settings_field));
  out.settings = std::move(settings);
  auto start_field = MAVREN_TRY(record.required(1));
  auto start = MAVREN_TRY(jr::read_bool(*start_field));
  out.startWithWindows = start;
  return out;
}

// Gives one answer for every fault, without a reason. load_from_file turns it into the whole
// default record, so a single bad field also discards the good ones.
std::optional<LauncherSettings> read_settings_file(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // The strict parse refuses a BOM, a key given twice and trailing text.
  auto json = util::parse_json_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto settings = read_launcher_settings_arg(*json);
  if (!settings) return std::nullopt;
  // The file can be edited outside the launcher, so the checks made before a save are made again
  // on reading.
  if (settings->resolution && !resolution_supported(*settings->resolution)) return std::nullopt;
  // Only success matters here; the tokens are dropped, and game_arguments parses the text again
  // when it builds the command line.
  if (!parse_launch_options(settings->launchOptions)) return std::nullopt;
  return std::move(*settings);
}

util::Json to_json(const Resolution& resolution) {
  util::Json out = util::Json::object();
  out["width"] = resolution.width;
  out["height"] = resolution.height;
  return out;
}

// Serves both the answer to the page and the file, so its keys must stay those in SETTINGS_FIELDS
// for a saved file to be readable.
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

// The two start-with-Windows values stand beside the settings, not inside them, because that
// choice lives in the registry and not in the settings file.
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
