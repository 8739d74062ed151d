// Steam's KeyValues text, read line by line: only the quoted strings of a line
// matter, nothing of the nesting.
#include <string>

#include "game/discovery.h"
#include "platform/plain_file.h"
#include "util/utf8.h"

namespace game {

std::vector<std::string> parse_vdf_line(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    // No escapes: a backslash is an ordinary character and the next quote
    // closes the string; one still open at the end of the line is dropped.
    const size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

std::optional<std::vector<std::vector<std::string>>> read_vdf_file(const path& file) {
  std::string text;
  auto read =
      platform::read_regular_file_pieces(file, {.max_size = MAX_VDF_BYTES}, [&](std::string_view piece) {
        text.append(piece);
        return true;
      });
  if (!read || !util::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::vector<std::string>> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(parse_vdf_line(line));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

}  // namespace game
