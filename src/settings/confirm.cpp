// The player's confirmation of launch options: the question box and the
// SHA-256 of the options last confirmed, kept in the registry so that options
// written into the file by someone else are asked for before they are used.
#include <fmt/format.h>

#include "platform/registry.h"
#include "settings/internal.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace settings {
namespace {

constexpr std::string_view CONFIRM_KEY = "Software\\MAVREN\\Launcher";
constexpr std::string_view CONFIRM_VALUE = "ConfirmedLaunchOptions";

std::string confirmation_digest(std::string_view text) {
  return util::sha256_hex(util::trim_unicode_white_space(text));
}

}  // namespace

void store_confirmed_launch_options(std::string_view text) {
  const std::string digest = confirmation_digest(text);
  auto key = platform::RegistryKey::create(platform::Hive::CurrentUser, CONFIRM_KEY);
  if (!key) return;
  platform::RegValue value;
  value.type = platform::RegType::Sz;
  value.text = digest;
  (void)key->set_value(CONFIRM_VALUE, value);
}

bool launch_options_confirmed(std::string_view text) {
  auto stored = platform::read_string_value(platform::Hive::CurrentUser, CONFIRM_KEY, CONFIRM_VALUE);
  if (!stored) return false;
  while (!stored->empty() && stored->back() == '\0') stored->pop_back();
  return *stored == confirmation_digest(text);
}

namespace detail {

bool confirm_launch_options(const framework::AppHandle& app, const std::optional<framework::Window>& owner,
                            const std::string& trimmed_options) {
  const std::string text = fmt::format(
      "MAVREN will start the game with these launch options:\n\n{}\n\nOnly continue if you typed them "
      "yourself.",
      trimmed_options);
  const uint32_t answer =
      mavren::show_message_box(app, owner, "Confirm launch options", text,
                               framework::mb::YESNO | framework::mb::ICONWARNING | framework::mb::DEFBUTTON2);
  return answer == framework::mb::IDYES;
}

}  // namespace detail
}  // namespace settings
