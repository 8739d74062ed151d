// The font store's records and the catalog: the catalog and its source
// table, the selection, the cache list, a custom font and the apply journal.
// Properties: each record that reads writes back to a text that reads the
// same; a source table that reads generates a catalog that reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fonts/catalog_source.h"
#include "fonts/fonts.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto packs = fonts::parse_font_catalog(text)) {
    for (const auto& pack : *packs) {
      auto found = fonts::find_catalog_pack(text, pack.id);
      if (!found) __builtin_trap();
    }
  }
  (void)fonts::check_font_catalog(text);
  if (auto source = fonts::read_catalog_source(text)) {
    if (!fonts::parse_font_catalog(fonts::generate_font_catalog(*source))) __builtin_trap();
  }
  if (auto selected = fonts::parse_selection(text)) {
    auto again = fonts::parse_selection(util::to_compact_json(fonts::selection_record(*selected)));
    if (!again || *again != *selected) __builtin_trap();
  }
  if (auto cached = fonts::parse_cached(text)) {
    auto again = fonts::parse_cached(util::to_compact_json(fonts::cached_record(*cached)));
    if (!again || *again != *cached) __builtin_trap();
  }
  if (auto font = fonts::parse_custom_font(text)) {
    auto again = fonts::parse_custom_font(util::to_compact_json(fonts::custom_font_record(*font)));
    if (!again || !(*again == *font)) __builtin_trap();
  }
  if (auto journal = fonts::parse_journal(text)) {
    auto again = fonts::parse_journal(util::to_compact_json(fonts::journal_record(*journal)));
    if (!again || again->selected != journal->selected || again->files != journal->files) __builtin_trap();
  }
  return 0;
}
