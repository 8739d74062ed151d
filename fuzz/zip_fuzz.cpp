// Zip archives from memory, their entry names, and the classic font pack's
// archive reader. Properties: an enclosed name stays inside the folder it is
// unpacked into; no entry yields more than it declares; the font reader
// keeps only plain file names, each once, within its bound.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fonts/fonts.h"
#include "util/zip.h"

namespace {

void check_name(std::string_view name) {
  if (!util::zip_name_is_enclosed(name)) return;
  if (name.find('\0') != std::string_view::npos) __builtin_trap();
  std::string slashes(name);
  for (char& c : slashes)
    if (c == '\\') c = '/';
  // A drive ("C:") as the very first component, and a leading root, are
  // ignored by the rule: drop them as an unpacker would.
  const bool letter = !slashes.empty() &&
                      ((slashes[0] >= 'a' && slashes[0] <= 'z') || (slashes[0] >= 'A' && slashes[0] <= 'Z'));
  if (letter && slashes.size() >= 2 && slashes[1] == ':' && (slashes.size() == 2 || slashes[2] == '/'))
    slashes.erase(0, 2);
  while (slashes.starts_with('/')) slashes.erase(0, 1);
  const std::filesystem::path root = "/unpacked";
  const auto relative = (root / slashes).lexically_normal().lexically_relative(root);
  if (!relative.empty() && *relative.begin() == "..") __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_name(bytes.substr(0, 256));
  auto zip = util::ZipArchive::open_memory(bytes);
  if (zip) {
    for (uint64_t i = 0; i < zip->entry_count() && i < 64; ++i) {
      auto file = zip->open(i);
      if (!file) continue;
      check_name(file->info().name);
      const uint64_t declared = file->info().size;
      auto content = file->read_all(1 << 20);
      if (content && content->size() > declared) __builtin_trap();
    }
  }
  if (auto files = fonts::extract_classic_font_archive(bytes)) {
    std::set<std::string> names;
    size_t total = 0;
    for (const auto& [name, content] : *files) {
      if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
          !names.insert(name).second)
        __builtin_trap();
      if (name != "fontmapping.cfg" && !fonts::is_scaleform_font_library(name)) __builtin_trap();
      total += content.size();
    }
    if (total > 64u << 20) __builtin_trap();
  }
  return 0;
}
