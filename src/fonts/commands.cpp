// The font packs' commands (not built yet).
#include "commands/registry.h"
#include "fonts/fonts.h"

namespace fonts {

void register_commands(mavren::CommandRegistry& registry) {
  using mavren::Args;
  using mavren::CommandCall;
  using mavren::CommandMode;
  using mavren::read_string_arg;
  auto placeholder = [](CommandCall&, auto) { return mavren::not_yet(); };
  registry.add("font_status", CommandMode::sync, [](CommandCall&) { return mavren::not_yet(); });
  registry.add<std::optional<std::string>>(
      "select_font_pack", CommandMode::sync,
      [](const Args& a) { return a.optional<std::string>("id", read_string_arg); }, placeholder);
  registry.add<std::string>(
      "import_font_pack", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("data", read_string_arg); }, placeholder);
  registry.add<std::string>(
      "remove_custom_font", CommandMode::sync,
      [](const Args& a) { return a.required<std::string>("id", read_string_arg); }, placeholder);
  registry.add<std::string>(
      "download_font_pack", CommandMode::async,
      [](const Args& a) { return a.required<std::string>("id", read_string_arg); }, placeholder);
}

}  // namespace fonts
