// The map download's extraction (zip, bzip2, bare map) from a file of the
// input, with the decoded map bounded at 1 MiB so that a short run stays in
// memory (the scratch folder is a tmpfs on most systems). Properties: a map
// that is answered begins with the VBSP 21 header, is within the bound, and
// its name (when there is one) passes the map-name rule.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "workshop/workshop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kBound = 1 << 20;
  const auto download = fuzz::scratch() / ".mavren-download";
  const auto extracted = fuzz::scratch() / ".mavren-extracted";
  fuzz::write_file(download, std::string_view(reinterpret_cast<const char*>(data), size));
  std::error_code ec;
  std::filesystem::remove(extracted, ec);
  auto name = workshop::extract_map_download(download, extracted, kBound);
  if (!name) return 0;
  if (*name && !workshop::is_map_name(**name)) __builtin_trap();
  const auto length = std::filesystem::file_size(extracted, ec);
  if (ec || length > kBound || length < 8) __builtin_trap();
  std::string head(8, '\0');
  std::ifstream(extracted, std::ios::binary).read(head.data(), 8);
  if (std::memcmp(head.data(), "VBSP\x15\0\0\0", 8) != 0) __builtin_trap();
  return 0;
}
