// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace util {

// Appends two lower-case hex digits per byte, high digit first.
inline void hex_lower(std::span<const uint8_t> bytes, std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  text.reserve(text.size() + bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0f]);
  }
}

}  // namespace util
