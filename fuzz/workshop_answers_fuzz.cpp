// The workshop's answers and record: Steam's item details (and the checks
// that make an item usable, with its preview address), the service's map
// list and the map record. Properties: a usable item's address names the
// configured download host over https; a preview address that passes names
// one of the image hosts; the map list and the map record write back to what
// they read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/url.h"
#include "workshop/workshop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const mavren::ServiceConfig config = [] {
    mavren::ServiceConfig c;
    c.steam_download_host = "steamusercontent-a.akamaihd.net";
    c.steam_image_hosts = {"steamuserimages-a.akamaihd.net", "images.steamusercontent.com"};
    return c;
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto item = workshop::read_steam_details(text)) {
    if (auto valid = workshop::validate_steam_item(*item, config)) {
      auto url = util::parse_url(valid->address);
      if (!url || url->scheme != "https" || !url->host || *url->host != config.steam_download_host ||
          valid->size == 0 || valid->size > workshop::MAX_MAP_DOWNLOAD_BYTES)
        __builtin_trap();
    }
    if (auto preview = workshop::validate_preview_url(item->preview_url, config))
      if (!preview->host ||
          (*preview->host != config.steam_image_hosts[0] && *preview->host != config.steam_image_hosts[1]))
        __builtin_trap();
  }

  if (auto list = workshop::read_map_list(text)) {
    util::Json items = util::Json::array();
    for (const auto& e : *list) items.push_back({{"id", e.id}, {"status", e.status}});
    auto again = workshop::read_map_list(util::to_compact_json(util::Json{{"items", items}}));
    if (!again || again->size() != list->size()) __builtin_trap();
    for (size_t i = 0; i < list->size(); ++i)
      if ((*again)[i].id != (*list)[i].id || (*again)[i].status != (*list)[i].status) __builtin_trap();
  }

  if (auto record = workshop::read_metadata(text)) {
    auto again = workshop::read_metadata(workshop::metadata_json(*record));
    if (!again || !(*again == *record)) __builtin_trap();
  }
  return 0;
}
