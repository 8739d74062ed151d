/*
 * Walks bytes one scalar at a time, copying ASCII directly and letting next_code_point judge the
 * rest, until the input or the limit runs out.
 */
#include "util/utf8_lossy.h"

#include <algorithm>

#include "util/utf8.h"

namespace util {

std::string decode_utf8_lossy(std::string_view bytes, size_t max_scalars) {
  std::string out;
  out.reserve(std::min(bytes.size(), max_scalars));
  size_t pos = 0;
  for (size_t count = 0; pos < bytes.size() && count < max_scalars; ++count) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      out.push_back(bytes[pos++]);
      continue;
    }
    const size_t start = pos;
    const char32_t cp = next_code_point(bytes, pos);
    // A genuine U+FFFD lands here too and gets the same three bytes.
    if (cp == REPLACEMENT_CHARACTER) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace util
