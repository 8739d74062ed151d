// Bytes to well-formed UTF-8 text, replacing what is not UTF-8. Pure
// functions, safe on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace util {

// `bytes` as UTF-8 text: each ill-formed sequence becomes one U+FFFD (its
// maximal subpart, the Unicode and WHATWG practice), everything else is kept
// byte for byte. At most `max_scalars` Unicode scalar values are produced,
// each U+FFFD counting as one, so this also cuts text to a number of
// characters without splitting one.
std::string decode_utf8_lossy(std::string_view bytes,
                              size_t max_scalars = std::numeric_limits<size_t>::max());

}  // namespace util
