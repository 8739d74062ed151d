// The URL parser: the href of any parsed URL parses to the same record, with
// and without a base, and the getters and origin never fail.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/url.h"

namespace {

void check(const std::optional<util::Url>& url) {
  if (!url) return;
  auto again = util::parse_url(url->href());
  if (!again || !(*again == *url)) __builtin_trap();
  (void)url->origin();
  (void)url->host_str();
  (void)url->pathname();
  (void)url->search();
  (void)url->hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(util::parse_url(text));
  check(util::parse_url(text, std::string_view("https://base.example/a/b?c#d")));
  check(util::parse_url(text, std::string_view("mavren://open?path=/market")));
  return 0;
}
