// Pieces of the URL parser shared between its files: percent-encode sets,
// UTF-8 repair and the host parser. Not for use outside src/util/url*.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util::url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };

bool in_encode_set(unsigned char c, EncodeSet set);
// Appends c, or its "%XX" form when it is in the set.
void percent_encode_byte(unsigned char c, EncodeSet set, std::string& out);
std::string percent_encode(std::string_view bytes, EncodeSet set);

// The UTF-8 decoder of the Encoding Standard (replacement for every maximal
// invalid subpart, a BOM kept), re-encoded as UTF-8.
std::string utf8_repair(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The host parser over a UTF-8 host text; the answer is the serialized host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace util::url_detail
