// The desktop's top-level windows as the freeze detection asks about them:
// the windows of one class with their owning process and thread, and whether
// a window has stopped answering (FindWindowExW, GetWindowThreadProcessId,
// IsHungAppWindow).
//
// Linux has no equivalent: X11 and Wayland know neither window classes of the
// game's kind nor a "hung" state. The system table here lists no window, so
// the Linux build never detects a frozen game. Tests use a fake table.
// Any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

struct TopLevelWindow {
  uint64_t id = 0;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
};

class WindowTable {
 public:
  virtual ~WindowTable() = default;
  // The top-level windows of class `window_class`, in the system's order.
  virtual std::vector<TopLevelWindow> windows_of_class(std::string_view window_class) const = 0;
  // True when the window has stopped answering its messages.
  virtual bool is_hung(uint64_t window) const = 0;
};

// The system's table (on Linux: no windows, none hung).
const WindowTable& system_window_table();

}  // namespace platform
