// The checks of a requested change: the resolution bounds and the rules that
// keep the player's launch options to plain game switches.
#include <fmt/format.h>

#include "settings/settings.h"

namespace settings {
namespace {

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Tests single bytes, so a non-ASCII UTF-8 character is refused at its first byte. Quotes, slashes
// and backslashes are refused too, and so are line breaks, though they count as white space when
// the text is split.
bool is_allowed_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '\t':
    case '+':
    case ',':
    case '-':
    case '.':
    case ':':
    case '=':
    case '_':
      return true;
    default:
      return false;
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::unexpected<SettingsError> invalid() {
  return std::unexpected(SettingsError{SettingsError::Kind::InvalidLaunchOptions, {}});
}

}  // namespace

bool resolution_supported(const Resolution& r) {
  // Each side is tested alone, whatever the ratio: 7680 by 480 passes, 639 by 480 does not.
  return r.width >= 640 && r.width <= 7680 && r.height >= 480 && r.height <= 4320;
}

std::string SettingsError::text() const {
  switch (kind) {
    case Kind::UnsupportedResolution:
      return "That resolution is not supported";
    case Kind::InvalidLaunchOptions:
      return "Launch options can only use letters, numbers, spaces and + - _ . : = ,";
    case Kind::DeniedLaunchOption:
      return fmt::format("{} can't be used as a launch option", token);
  }
  return {};
}

std::expected<std::vector<std::string>, SettingsError> parse_launch_options(std::string_view text) {
  // The order of the checks decides which error a text with several faults gets.
  if (text.size() > MAX_LAUNCH_OPTIONS_BYTES) return invalid();

  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    // Trailing white space leaves start equal to i at the end of the text, and no empty token is
    // added: "-novid +fps_max 60 " gives three tokens.
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  if (tokens.size() > MAX_LAUNCH_OPTIONS_TOKENS) return invalid();

  // Goes over the whole text and not the tokens: a line feed between two tokens is in neither of
  // them and would pass unseen.
  for (char c : text)
    if (!is_allowed_byte(c)) return invalid();

  for (const auto& token : tokens) {
    // The denied list is in lower case, so "-GAME" is compared as "-game". The error takes the
    // token itself, which keeps the player's spelling for the message.
    const std::string lowered = ascii_lower(token);
    for (auto denied : DENIED_LAUNCH_OPTIONS)
      if (lowered == denied)
        return std::unexpected(SettingsError{SettingsError::Kind::DeniedLaunchOption, token});
  }
  return tokens;
}

}  // namespace settings
