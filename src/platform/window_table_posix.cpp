/*
 * Hands callers one shared, stateless table whose lookups always come back empty and whose hung
 * check is always false.
 */
#include "platform/window_table.h"

namespace platform {

namespace {

class NoWindows final : public WindowTable {
 public:
  std::vector<TopLevelWindow> windows_of_class(std::string_view) const override { return {}; }
  bool is_hung(uint64_t) const override { return false; }
};

}  // namespace

const WindowTable& system_window_table() {
  static const NoWindows table;
  return table;
}

}  // namespace platform
