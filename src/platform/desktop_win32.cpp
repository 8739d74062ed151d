// On Windows the registry is the desktop: a scheme's keys under
// HKCU\Software\Classes are the whole registration, and Windows reads the
// Run key itself, so nothing follows its values.
#include "platform/desktop.h"
#include "platform/handle_win32.h"
#include "platform/paths.h"

namespace platform {

util::Result<void> register_url_scheme(RegistryBatch& batch, std::string_view scheme,
                                       std::string_view description) {
  const auto exe = MAVREN_TRY(executable_path());
  add_url_scheme_keys(batch, scheme, description, win32::narrow(exe.native()));
  return {};
}

util::Result<void> mirror_run_value(std::string_view, const std::optional<RegValue>&) {
  return {};
}

}  // namespace platform
