// Plain value types shared by the framework's public interface and its backends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace framework {

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// Where a page came from. "Local" is decided by our own scheme handler having
// served the page into that web view, never by reading the URL's text.
// A navigation a window is asked about. `may_open_externally`: the guard may
// hand it to the system browser (a new window, or a navigation the player
// started); a frame's load inside the page is only allowed or cancelled.
struct NavigationRequest {
  std::string url;
  bool may_open_externally = true;
};

struct PageOrigin {
  bool local = false;
  std::string url;  // the page's full address (remote pages; informative for local ones)
};

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
};

enum class WindowEventKind { Resized, ScaleFactorChanged, CloseRequested, Focused, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size;          // Resized
  double scale_factor = 1.0;  // ScaleFactorChanged
  // CloseRequested: set by a handler to keep the window open.
  std::shared_ptr<bool> prevent_close = std::make_shared<bool>(false);
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
};

struct DownloadEvent {
  enum class Kind { Requested, Finished } kind = Kind::Requested;
  std::string url;
  // Requested: the destination the web view proposes; a handler may replace it.
  // Finished: the final path when known.
  std::optional<std::string> destination;
  bool success = false;  // Finished
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState state = MouseButtonState::Up;
};

struct ToastRequest {
  std::string app_id;  // the application identifier the toast is addressed to
  std::string title;
  std::string body;
  std::optional<std::string> icon_path;
};

// Windows' message-box flags and button ids; the backends map them.
namespace mb {
inline constexpr uint32_t OK = 0x0;
inline constexpr uint32_t YESNO = 0x4;
inline constexpr uint32_t ICONERROR = 0x10;
inline constexpr uint32_t ICONWARNING = 0x30;
inline constexpr uint32_t ICONINFORMATION = 0x40;
inline constexpr uint32_t DEFBUTTON2 = 0x100;
inline constexpr uint32_t SETFOREGROUND = 0x10000;
inline constexpr uint32_t TOPMOST = 0x40000;
inline constexpr uint32_t IDOK = 1;
inline constexpr uint32_t IDCANCEL = 2;
inline constexpr uint32_t IDYES = 6;
inline constexpr uint32_t IDNO = 7;
}  // namespace mb

}  // namespace framework
