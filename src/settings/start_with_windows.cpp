// Start with Windows: the value "MAVREN" under the current user's Run key.
// Its content is never compared with the running executable: a value naming
// another path still counts as enabled and is left alone.
#include "platform/paths.h"
#include "platform/registry.h"
#include "settings/settings.h"

namespace settings {
namespace {

constexpr std::string_view RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view RUN_VALUE = "MAVREN";

std::unexpected<util::Error> not_changed() {
  return util::fail(std::string(START_WITH_WINDOWS_FAILED));
}

}  // namespace

bool start_with_windows_enabled() {
  return platform::read_string_value(platform::Hive::CurrentUser, RUN_KEY, RUN_VALUE).has_value();
}

util::Result<void> set_start_with_windows(bool on) {
  // The Run key belongs to the system; a missing one is not ours to create.
  auto key = platform::RegistryKey::open(platform::Hive::CurrentUser, RUN_KEY, true);
  if (!key) return not_changed();
  if (on) {
    auto exe = platform::executable_path();
    if (!exe) return not_changed();
    platform::RegValue value;
    value.type = platform::RegType::Sz;
    // Appended piece by piece: GCC 12 misreads `"\"" + path + ...` as an
    // overlapping copy (-Wrestrict) in optimised builds.
    const std::string& path = exe->native();
    value.text.reserve(path.size() + 14);
    value.text.push_back('"');
    value.text.append(path);
    value.text.append("\" --minimized");
    if (!key->set_value(RUN_VALUE, value)) return not_changed();
    return {};
  }
  auto deleted = key->delete_value(RUN_VALUE);
  if (!deleted && deleted.error().code != util::ErrorCode::not_found) return not_changed();
  return {};
}

}  // namespace settings
