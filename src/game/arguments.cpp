// What a start hands the game: the fps_max rule and the server address check.
#include <charconv>

#include "game/game.h"
#include "platform/os_file.h"
#include "util/utf8.h"

namespace game {

namespace {

// autoexec.cfg is a player's text file; one this large is not, and counts
// as unreadable (empty) rather than being read without bound.
constexpr uint64_t kMaxAutoexecBytes = 4 * 1024 * 1024;

bool is_separator(char32_t cp) {
  return cp == U'"' || cp == U'+' || cp == U';' || util::is_unicode_white_space(cp);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decimal digits only (at least one), at most 16 bits; leading zeros are fine.
std::optional<uint32_t> parse_port_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// Dotted decimal, four parts of 0-255 without leading zeros.
bool is_ipv4(std::string_view text) {
  int parts = 0;
  size_t pos = 0;
  for (;;) {
    size_t end = pos;
    while (end < text.size() && is_digit(text[end])) ++end;
    const size_t len = end - pos;
    if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return false;
    int value = 0;
    std::from_chars(text.data() + pos, text.data() + end, value);
    if (value > 255) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    if (text[end] != '.' || parts == 4) return false;
    pos = end + 1;
  }
}

// RFC 4291 text: up to eight groups of 1-4 hex digits, one "::" at most, and
// an IPv4 address in place of the last two groups.
bool is_ipv6(std::string_view text) {
  if (text.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
    if (pos == text.size()) return true;
  } else if (text.front() == ':') {
    return false;
  }
  for (;;) {
    size_t end = pos;
    while (end < text.size() && is_hex(text[end])) ++end;
    if (end < text.size() && text[end] == '.') {
      // The IPv4 tail ends the address.
      if (!is_ipv4(text.substr(pos))) return false;
      groups += 2;
      break;
    }
    const size_t len = end - pos;
    if (len == 0 || len > 4) return false;
    ++groups;
    if (end == text.size()) break;
    if (text[end] != ':') return false;
    if (end + 1 < text.size() && text[end + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      pos = end + 2;
      if (pos == text.size()) break;
    } else {
      pos = end + 1;
      if (pos == text.size()) return false;  // a trailing single colon
    }
    if (groups > 8) return false;
  }
  return compressed ? groups <= 7 : groups == 8;
}

// "a.b.c.d:port" or "[v6]:port" (a numeric scope id allowed), with a port of
// decimal digits; answers the port.
std::optional<uint32_t> socket_address_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      const auto scope = host.substr(pct + 1);
      if (scope.empty() || scope.size() > 10) return std::nullopt;
      uint64_t value = 0;
      for (char c : scope) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value > UINT32_MAX) return std::nullopt;
      host = host.substr(0, pct);
    }
    if (!is_ipv6(host)) return std::nullopt;
    return parse_port_digits(text.substr(close + 2));
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !is_ipv4(text.substr(0, colon))) return std::nullopt;
  return parse_port_digits(text.substr(colon + 1));
}

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
      return false;
  size_t pos = 0;
  for (;;) {
    const size_t dot = host.find('.', pos);
    const auto label = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

}  // namespace

bool text_has_fps_max_token(std::string_view text) {
  size_t pos = 0, token_start = 0;
  while (pos < text.size()) {
    const size_t here = pos;
    const char32_t cp = util::next_code_point(text, pos);
    if (is_separator(cp)) {
      if (ascii_iequal(text.substr(token_start, here - token_start), "fps_max")) return true;
      token_start = pos;
    }
  }
  return ascii_iequal(text.substr(token_start), "fps_max");
}

bool has_fps_max_override(const path& game_folder, const std::vector<std::string>& game_arguments) {
  for (const auto& a : game_arguments)
    if (text_has_fps_max_token(a)) return true;
  auto text = platform::read_regular_file(game_folder / "csgo" / "cfg" / "autoexec.cfg", kMaxAutoexecBytes);
  // Read as text: a file that is not UTF-8 cannot be read as such, and counts as empty.
  return text && util::is_valid_utf8(*text) && text_has_fps_max_token(*text);
}

LaunchOutcome<std::string> validate_server_address(std::string_view text) {
  const auto refused = std::unexpected(LaunchError{LaunchErrorKind::InvalidServerAddress, {}, {}});
  if (text.empty() || text.size() > 260) return refused;
  if (auto port = socket_address_port(text)) {
    if (*port == 0) return refused;
    return std::string(text);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused;
  std::string_view port_text = text.substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  const auto port = parse_port_digits(port_text);
  if (!port || *port == 0) return refused;
  if (!valid_host_name(text.substr(0, colon))) return refused;
  return std::string(text);
}

}  // namespace game
