// Base64 (RFC 4648): the standard padded alphabet, the URL-safe alphabet
// without padding, and a strict decoder. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), padding removed (JWT, PKCE).
std::string base64url_encode_nopad(std::string_view bytes);
// Decodes standard padded base64. Refuses (nullopt) anything but the canonical
// form: a length not a multiple of four, characters outside the alphabet
// (whitespace included), padding anywhere but the end, or non-zero unused bits.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace util
