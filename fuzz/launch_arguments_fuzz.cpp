// The launch arguments: the launch options' tokens, the `fps_max` rule, the
// graphics fix's "-nodxvk" option, server addresses and the game's command
// line. The input is the launch options, a line feed, then the address.
// Properties: the tokens hold only their allowed bytes and join back to the
// options' words; "+fps_max 0" is added exactly when no argument names
// fps_max; an accepted address is the text itself, and it follows "+connect"
// as the last argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "game/game.h"
#include "settings/settings.h"
#include "update/dxvk.h"

namespace {

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("+,-.:=_").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  const std::string_view options = parts.next();
  const std::string_view address = parts.rest();
  (void)game::text_has_fps_max_token(options);
  (void)update::launch_options_disable_dxvk(options);

  std::vector<std::string> arguments;
  if (auto tokens = settings::parse_launch_options(options)) {
    std::string joined;
    for (const auto& t : *tokens) {
      if (t.empty() || !std::all_of(t.begin(), t.end(), allowed)) __builtin_trap();
      joined += t;
    }
    std::string words(options);
    std::erase_if(words, [](char c) { return c == ' ' || c == '\t'; });
    if (joined != words) __builtin_trap();
    arguments = std::move(*tokens);
  }

  std::optional<std::string> server;
  if (auto accepted = game::validate_server_address(address)) {
    if (*accepted != address) __builtin_trap();
    server = std::move(*accepted);
  }
  // A folder without csgo/cfg/autoexec.cfg: only the arguments decide.
  const auto line = game::game_command_arguments(fuzz::scratch() / "no-game", arguments, server);
  const bool named = std::any_of(arguments.begin(), arguments.end(),
                                 [](const std::string& a) { return game::text_has_fps_max_token(a); });
  // The options may begin with "+fps_max 0" themselves: the length tells what was added.
  const size_t base = 2 + arguments.size() + (server ? 2 : 0);
  if (line.size() != base && line.size() != base + 2) __builtin_trap();
  const bool added = line.size() == base + 2;
  if (line[0] != "-steam" || line[1] != "-novid" || added == named) __builtin_trap();
  if (added && (line[2] != "+fps_max" || line[3] != "0")) __builtin_trap();
  if (!std::equal(arguments.begin(), arguments.end(), line.begin() + (added ? 4 : 2))) __builtin_trap();
  if (server && (line[line.size() - 2] != "+connect" || line.back() != *server)) __builtin_trap();
  return 0;
}
