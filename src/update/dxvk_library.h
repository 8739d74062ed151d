// The embedded DXVK library, generated at build time by tools/dxvk_embed.cpp
// from the build setting MAVREN_DXVK_LIBRARY_BZ2 (by default a small generated
// stand-in): one bzip2 stream and the SHA-256 of what it decompresses to.
#pragma once

#include <cstddef>

namespace update {

extern const unsigned char DXVK_LIBRARY_BZ2[];
extern const size_t DXVK_LIBRARY_BZ2_SIZE;
extern const char DXVK_LIBRARY_SHA256[65];

}  // namespace update
