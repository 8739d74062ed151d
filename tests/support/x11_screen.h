// What the end-to-end tests see and do on the X display ($DISPLAY, Xvfb with
// one 1920x1080x24 screen): screenshots through ImageMagick's `import` (read
// as binary PPM) and questions about their pixels, the
// list of top-level windows, a window-manager close (WM_DELETE_WINDOW) and a
// pointer click through the XTEST extension.
//
// libX11 and libXtst are opened at run time, so the test targets need no X
// link flags; X11Client::open() answers none when they or the display are
// missing. Threads: one X11Client per thread; the functions here take no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
// The main window (1200x760) centred on the 1920x1080 test screen.
inline constexpr Rect kMainWindowRect{360, 160, 1200, 760};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
// Each channel of `a` within `tolerance` of that of `b`.
bool near(Rgb a, Rgb b, int tolerance);
// The shell page's background, #111214.
inline constexpr Rgb kShellBackground{0x11, 0x12, 0x14};

class Screenshot {
 public:
  // The whole screen, through `import -window root` into `file` (PPM); with
  // `keep_png`, a second screenshot is kept there for a person to look at.
  // None when the tool fails or its output cannot be read.
  static std::optional<Screenshot> take(const std::filesystem::path& file,
                                        const std::filesystem::path& keep_png = {});
  // A binary PPM file (P6; 16-bit samples keep their high byte); none when it is not one.
  static std::optional<Screenshot> read(const std::filesystem::path& file);

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  // Pixels of exactly `colour` inside `area` (clipped to the screen).
  size_t count(Rect area, Rgb colour) const;
  // Pixels inside `area` within `tolerance` of `colour`, or for which `pred` holds.
  size_t count_near(Rect area, Rgb colour, int tolerance) const;
  size_t count_if(Rect area, const std::function<bool(Rgb)>& pred) const;
  // The colour most pixels inside `area` have.
  Rgb most_common(Rect area) const;
  // The bounding box of the rows inside `area` in which at least
  // `min_per_row` pixels are near `colour`; none when no row has that many.
  std::optional<Rect> band(Rect area, Rgb colour, int tolerance, int min_per_row) const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> rgb_;
};

// The shell page drew: at least half of the main window's rectangle shows its background.
bool shell_page_drawn(const Screenshot& shot);
// Takes screenshots (into `folder`) until shell_page_drawn or the deadline;
// on failure it prints what the window's rectangle showed last.
bool wait_shell_page_drawn(const std::filesystem::path& folder, std::chrono::milliseconds timeout);

struct TopWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;  // mapped, and its parents too
  std::string name;
};

class X11Client {
 public:
  static std::unique_ptr<X11Client> open();
  ~X11Client();
  X11Client(const X11Client&) = delete;
  X11Client& operator=(const X11Client&) = delete;

  // The root window's children, bottom to top.
  std::vector<TopWindow> top_level_windows();
  // Asks the window to close as a window manager does (WM_DELETE_WINDOW).
  bool close_window(unsigned long id);
  // A left click at a screen position; false without the XTEST extension.
  bool click(int x, int y);
  // From now on, collects the iconify requests (ICCCM WM_CHANGE_STATE to
  // IconicState) that clients send to the root window for a window manager.
  // The test display has no window manager, so a request is all there is of
  // a minimize.
  void watch_iconify_requests();
  // Waits until an iconify request for window `id` has arrived since the watch began.
  bool wait_iconify_request(unsigned long id, std::chrono::milliseconds timeout);

 private:
  struct Lib;
  explicit X11Client(std::unique_ptr<Lib> lib);
  std::unique_ptr<Lib> lib_;
};

// The launcher's main window: a top-level window of 1200x760 (viewable ones
// first). None when there is no such window.
std::optional<TopWindow> find_main_window(X11Client& x);
// Waits until a viewable main window exists (want = true) or none does.
bool wait_main_window_viewable(X11Client& x, bool want, std::chrono::milliseconds timeout);

}  // namespace testsupport
