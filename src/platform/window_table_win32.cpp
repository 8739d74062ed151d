#include <windows.h>

#include "platform/handle_win32.h"
#include "platform/window_table.h"

namespace platform {

namespace {

class SystemWindows final : public WindowTable {
 public:
  std::vector<TopLevelWindow> windows_of_class(std::string_view window_class) const override {
    std::vector<TopLevelWindow> out;
    if (window_class.empty()) return out;
    const std::wstring name = win32::widen(window_class);
    // Top-level windows only: children of the desktop. A bound on the walk
    // keeps a desktop that creates windows as fast as we list from holding us.
    HWND w = nullptr;
    for (int i = 0; i < 4096; ++i) {
      w = ::FindWindowExW(nullptr, w, name.c_str(), nullptr);
      if (w == nullptr) break;
      TopLevelWindow entry;
      entry.id = reinterpret_cast<uintptr_t>(w);
      DWORD pid = 0;
      entry.thread_id = ::GetWindowThreadProcessId(w, &pid);
      entry.process_id = pid;
      out.push_back(entry);
    }
    return out;
  }

  bool is_hung(uint64_t window) const override {
    const HWND w = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    return w != nullptr && ::IsWindow(w) && ::IsHungAppWindow(w);
  }
};

}  // namespace

const WindowTable& system_window_table() {
  static const SystemWindows table;
  return table;
}

}  // namespace platform
