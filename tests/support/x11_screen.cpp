/*
 * Lets tests see and operate an X display: it grabs the screen with the external `import` tool,
 * measures colours in the picture, and lists, closes, clicks and watches windows through Xlib.
 * Screenshot::take() runs the tool, and read() turns the PPM into 8-bit RGB rows that the area
 * methods scan after clipping their rectangle. X11Client holds one display connection and the
 * functions loaded from libX11 at run time. The wait functions poll until the wanted state or a
 * deadline is reached. Iconify requests arrive only after watch_iconify_requests() has been
 * called.
 */
#include "support/x11_screen.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

// Last: its macros (Bool, None, Status) must not meet the headers above.
#include <X11/Xlib.h>

namespace testsupport {
namespace {

using std::chrono::milliseconds;

// The program's path from PATH, looked up before fork.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell takes an empty entry for the current folder; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a tool with its output discarded; true when it exited 0 before the deadline.
bool run_tool(std::vector<std::string> argv, milliseconds timeout) {
  auto exe = find_program(argv.at(0));
  if (!exe) return false;
  // The argument array is built before fork(), because the child of a process with several threads
  // may call only async-signal-safe functions until execv().
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Close-on-exec applies to this descriptor alone: the copies dup2() makes on 0, 1 and 2 stay
  // open in the tool.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execv(exe->c_str(), args.data());
    ::_exit(127);
  }
  ::close(null_fd);
  if (pid < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A tool that could not be executed exits with 127 and one ended by a signal has not exited
    // normally, so both count as failed.
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR) return false;
    // An overdue tool is killed and then waited for, so that no zombie process remains.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// One whitespace-separated header number of a binary PPM; comments skipped.
bool ppm_number(std::istream& in, int& out) {
  for (;;) {
    // At the end of the input peek() gives EOF, which is neither a comment nor a space, so the
    // loop ends and the extraction below fails.
    int c = in.peek();
    if (c == '#') {
      std::string skip;
      std::getline(in, skip);
    } else if (std::isspace(c)) {
      in.get();
    } else {
      break;
    }
  }
  return static_cast<bool>(in >> out);
}

// Cuts the rectangle down to the picture: in one 100 wide, x 90 with width 20 keeps width 10, and
// x -5 with width 20 becomes x 0 with width 15. An area wholly outside gets a size of 0, so loops
// over it do nothing.
Rect clip(Rect r, int width, int height) {
  int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  int x1 = std::min(width, r.x + r.width), y1 = std::min(height, r.y + r.height);
  return Rect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

}  // namespace

// ---- screenshots -----------------------------------------------------------------

bool near(Rgb a, Rgb b, int tolerance) {
  // Each channel must be within the tolerance by itself: with 2, (10, 10, 10) is near (12, 8, 10)
  // but not (13, 10, 10).
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

std::optional<Screenshot> Screenshot::take(const std::filesystem::path& file,
                                           const std::filesystem::path& keep_png) {
  if (!run_tool({"import", "-silent", "-window", "root", "-depth", "8", "ppm:" + file.string()},
                milliseconds(20000)))
    return std::nullopt;
  auto shot = read(file);
  // The PNG is a second grab, so it may show a slightly later screen than the returned picture.
  // Its failure does not change the result.
  if (!keep_png.empty())
    (void)run_tool({"import", "-silent", "-window", "root", keep_png.string()}, milliseconds(20000));
  return shot;
}

std::optional<Screenshot> Screenshot::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  in >> magic;
  int width = 0, height = 0, max = 0;
  // A file that could not be opened fails here as well, because magic stays empty. The sizes must
  // be known to be positive before they are multiplied below.
  if (magic != "P6" || !ppm_number(in, width) || !ppm_number(in, height) || !ppm_number(in, max) ||
      width <= 0 || height <= 0 || (max != 255 && max != 65535))
    return std::nullopt;
  in.get();  // the one whitespace byte before the pixels
  const size_t samples = static_cast<size_t>(width) * height * 3;
  const size_t bytes_per_sample = max == 255 ? 1 : 2;  // 16-bit samples are big-endian
  std::vector<uint8_t> raw(samples * bytes_per_sample);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  // A file cut short is refused, so a Screenshot returned from here has bytes for all its pixels.
  if (in.gcount() != static_cast<std::streamsize>(raw.size())) return std::nullopt;
  Screenshot s;
  s.width_ = width;
  s.height_ = height;
  if (bytes_per_sample == 1) {
    s.rgb_ = std::move(raw);
  } else {
    s.rgb_.resize(samples);
    // Keeps the high byte, which comes first, so the sample 0x1234 becomes 0x12 and 0xffff becomes
    // 0xff.
    for (size_t i = 0; i < samples; ++i) s.rgb_[i] = raw[2 * i];
  }
  return s;
}

// Rows follow each other without padding, three bytes to a pixel: in a picture 100 wide, (5, 2)
// starts at byte (2 * 100 + 5) * 3 = 615. The point must lie inside the picture, which the area
// methods ensure with clip().
Rgb Screenshot::at(int x, int y) const {
  size_t i = (static_cast<size_t>(y) * width_ + x) * 3;
  return Rgb{rgb_[i], rgb_[i + 1], rgb_[i + 2]};
}

size_t Screenshot::count(Rect area, Rgb colour) const {
  Rect r = clip(area, width_, height_);
  size_t n = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x)
      if (at(x, y) == colour) ++n;
  return n;
}

size_t Screenshot::count_near(Rect area, Rgb colour, int tolerance) const {
  return count_if(area, [&](Rgb p) { return near(p, colour, tolerance); });
}

size_t Screenshot::count_if(Rect area, const std::function<bool(Rgb)>& pred) const {
  Rect r = clip(area, width_, height_);
  size_t n = 0;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x)
      if (pred(at(x, y))) ++n;
  return n;
}

// Finds the box around the rows that hold at least min_per_row pixels near the colour. With 10
// required, matches in columns 5 to 44 of rows 20 to 29 give x 5, y 20, width 40, height 10.
// Sparser rows between the first and the last such row still lie inside the box.
std::optional<Rect> Screenshot::band(Rect area, Rgb colour, int tolerance, int min_per_row) const {
  Rect r = clip(area, width_, height_);
  int top = -1, bottom = -1, left = width_, right = -1;
  for (int y = r.y; y < r.y + r.height; ++y) {
    // The row's extent is kept apart until the row has enough matches, so stray pixels in sparse
    // rows do not widen the box.
    int n = 0, row_left = width_, row_right = -1;
    for (int x = r.x; x < r.x + r.width; ++x) {
      if (!near(at(x, y), colour, tolerance)) continue;
      ++n;
      row_left = std::min(row_left, x);
      row_right = std::max(row_right, x);
    }
    if (n < min_per_row) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, row_left);
    right = std::max(right, row_right);
  }
  if (top < 0) return std::nullopt;
  return Rect{left, top, right - left + 1, bottom - top + 1};
}

Rgb Screenshot::most_common(Rect area) const {
  Rect r = clip(area, width_, height_);
  std::map<uint32_t, size_t> seen;
  for (int y = r.y; y < r.y + r.height; ++y)
    for (int x = r.x; x < r.x + r.width; ++x) {
      Rgb c = at(x, y);
      // The colour is packed into one key as 0xRRGGBB: (18, 52, 86) becomes 0x123456.
      ++seen[(uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b];
    }
  // max_element keeps the first of equal counts and the map is sorted by key, so on a tie the
  // lowest packed colour wins.
  auto best = std::max_element(seen.begin(), seen.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  // An area without pixels in the picture ends here, before best is dereferenced.
  if (best == seen.end()) return Rgb{};
  return Rgb{uint8_t(best->first >> 16), uint8_t(best->first >> 8), uint8_t(best->first)};
}

// The page counts as drawn when at least half of the window's pixels have exactly the background
// colour; for a window of 800 by 600 that would be 240000. The window's full area is the measure,
// so parts beyond the picture's edge count against it.
bool shell_page_drawn(const Screenshot& shot) {
  const size_t area = static_cast<size_t>(kMainWindowRect.width) * kMainWindowRect.height;
  return shot.count(kMainWindowRect, kShellBackground) * 2 >= area;
}

bool wait_shell_page_drawn(const std::filesystem::path& folder, milliseconds timeout) {
  // Shared by all calls in the process, so each shot gets a file name of its own.
  static std::atomic<int> counter{0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto file = folder / ("screen-" + std::to_string(++counter) + ".ppm");
    auto shot = Screenshot::take(file);
    bool drawn = shot && shell_page_drawn(*shot);
    // Read after the shot and tested after `drawn`, so at least one shot is taken and a page seen
    // just past the deadline still counts.
    bool late = std::chrono::steady_clock::now() >= deadline;
    std::error_code ec;
    // The error code keeps remove() from throwing when the file cannot be removed.
    std::filesystem::remove(file, ec);
    if (drawn) return true;
    if (late) {
      if (shot) {
        Rgb top = shot->most_common(kMainWindowRect);
        std::fprintf(
            stderr,
            "last screen: %zu of %zu window pixels show the page background; most are #%02x%02x%02x\n",
            shot->count(kMainWindowRect, kShellBackground),
            static_cast<size_t>(kMainWindowRect.width) * kMainWindowRect.height, top.r, top.g, top.b);
      }
      return false;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// ---- the X client ----------------------------------------------------------------

struct X11Client::Lib {
  void* x11 = nullptr;
  void* xtst = nullptr;
  Display* display = nullptr;

  // decltype only takes the types from Xlib's declarations, so these members create no link-time
  // need for libX11.
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XQueryTree) query_tree = nullptr;
  decltype(&XGetWindowAttributes) get_attributes = nullptr;
  decltype(&XFetchName) fetch_name = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XSendEvent) send_event = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XSetErrorHandler) set_error_handler = nullptr;
  decltype(&XSelectInput) select_input = nullptr;
  decltype(&XPending) pending = nullptr;
  decltype(&XNextEvent) next_event = nullptr;
  // Windows whose requests were already read from the event queue. Entries are not removed, so a
  // later wait for the same window succeeds at once.
  std::vector<unsigned long> iconify_requests;
  // libXtst, declared here so its development header is not needed.
  int (*fake_motion)(Display*, int, int, int, unsigned long) = nullptr;
  int (*fake_button)(Display*, unsigned int, Bool, unsigned long) = nullptr;

  ~Lib() {
    // The connection has to close while libX11 is still loaded, because close_display points into
    // it.
    if (display) close_display(display);
    if (xtst) ::dlclose(xtst);
    if (x11) ::dlclose(x11);
  }
};

namespace {
// A window may vanish between listing and asking about it; that is no failure.
int ignore_x_errors(Display*, XErrorEvent*) {
  // Xlib's default handler ends the process on a protocol error; with this one the failed call
  // reports it through its return value.
  return 0;
}

template <class F>
bool load(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}
}  // namespace

X11Client::X11Client(std::unique_ptr<Lib> lib) : lib_(std::move(lib)) {}
// Defined where Lib is complete, which unique_ptr needs in order to delete it.
X11Client::~X11Client() = default;

std::unique_ptr<X11Client> X11Client::open() {
  auto lib = std::make_unique<Lib>();
  lib->x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  // From here on an early return destroys lib, whose destructor closes whatever was opened so far.
  if (!lib->x11) return nullptr;
  bool ok = load(lib->x11, "XOpenDisplay", lib->open_display) &&
            load(lib->x11, "XCloseDisplay", lib->close_display) &&
            load(lib->x11, "XDefaultRootWindow", lib->default_root) &&
            load(lib->x11, "XQueryTree", lib->query_tree) &&
            load(lib->x11, "XGetWindowAttributes", lib->get_attributes) &&
            load(lib->x11, "XFetchName", lib->fetch_name) && load(lib->x11, "XFree", lib->free) &&
            load(lib->x11, "XInternAtom", lib->intern_atom) &&
            load(lib->x11, "XSendEvent", lib->send_event) && load(lib->x11, "XSync", lib->sync) &&
            load(lib->x11, "XSetErrorHandler", lib->set_error_handler) &&
            load(lib->x11, "XSelectInput", lib->select_input) && load(lib->x11, "XPending", lib->pending) &&
            load(lib->x11, "XNextEvent", lib->next_event);
  if (!ok) return nullptr;
  // A null name selects the display given by the DISPLAY variable.
  lib->display = lib->open_display(nullptr);
  if (!lib->display) return nullptr;
  // Xlib keeps one error handler for the whole process, not one for each connection.
  lib->set_error_handler(ignore_x_errors);
  lib->xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  // libXtst is optional. If either function is missing both pointers are cleared, and click() then
  // returns false.
  if (lib->xtst && !(load(lib->xtst, "XTestFakeMotionEvent", lib->fake_motion) &&
                     load(lib->xtst, "XTestFakeButtonEvent", lib->fake_button))) {
    lib->fake_motion = nullptr;
    lib->fake_button = nullptr;
  }
  return std::unique_ptr<X11Client>(new X11Client(std::move(lib)));
}

std::vector<TopWindow> X11Client::top_level_windows() {
  auto& l = *lib_;
  std::vector<TopWindow> out;
  Window root = l.default_root(l.display), parent = 0, *children = nullptr;
  unsigned int n = 0;
  // XQueryTree lists the children in stacking order, bottom-most first, and the result keeps that
  // order.
  if (!l.query_tree(l.display, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!l.get_attributes(l.display, children[i], &a)) continue;
    TopWindow w;
    w.id = children[i];
    w.x = a.x;
    w.y = a.y;
    w.width = a.width;
    w.height = a.height;
    w.viewable = a.map_state == IsViewable;
    char* name = nullptr;
    // The name is allocated by Xlib, so it is copied and then released with XFree.
    if (l.fetch_name(l.display, children[i], &name) && name) {
      w.name = name;
      l.free(name);
    }
    out.push_back(std::move(w));
  }
  if (children) l.free(children);
  return out;
}

// Sends the message a window manager sends for its close button, so the program itself decides
// what to do. True means that the event was sent, not that the window has closed.
bool X11Client::close_window(unsigned long id) {
  auto& l = *lib_;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = l.intern_atom(l.display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(l.intern_atom(l.display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool sent = l.send_event(l.display, id, False, NoEventMask, &ev) != 0;
  // Waits until the server has handled the request; False leaves events already queued in place
  // for wait_iconify_request().
  l.sync(l.display, False);
  return sent;
}

// The coordinates are relative to the root window of screen 0, not to a window.
bool X11Client::click(int x, int y) {
  auto& l = *lib_;
  if (!l.fake_motion || !l.fake_button) return false;
  l.fake_motion(l.display, 0, x, y, 0);
  l.sync(l.display, False);
  // Let the page see the pointer arrive before the button goes down.
  std::this_thread::sleep_for(milliseconds(150));
  l.fake_button(l.display, 1, True, 0);
  l.sync(l.display, False);
  std::this_thread::sleep_for(milliseconds(60));
  l.fake_button(l.display, 1, False, 0);
  l.sync(l.display, False);
  return true;
}

void X11Client::watch_iconify_requests() {
  auto& l = *lib_;
  // Clients ask for iconifying with a message to the root window, which reaches those who selected
  // this mask. Call this before the action under test, as earlier requests are not delivered
  // afterwards.
  l.select_input(l.display, l.default_root(l.display), SubstructureNotifyMask);
  l.sync(l.display, False);
}

bool X11Client::wait_iconify_request(unsigned long id, milliseconds timeout) {
  auto& l = *lib_;
  const Atom change_state = l.intern_atom(l.display, "WM_CHANGE_STATE", False);
  constexpr long kIconicState = 3;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Reads only while events are pending, since XNextEvent would block on an empty queue. Other
    // notices from the root window are taken out and dropped.
    while (l.pending(l.display) > 0) {
      XEvent ev{};
      l.next_event(l.display, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == change_state &&
          ev.xclient.data.l[0] == kIconicState)
        l.iconify_requests.push_back(ev.xclient.window);
    }
    // Requests for other windows stay in the list, so a test may wait for several windows in any
    // order.
    if (std::find(l.iconify_requests.begin(), l.iconify_requests.end(), id) != l.iconify_requests.end())
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

std::optional<TopWindow> find_main_window(X11Client& x) {
  std::optional<TopWindow> found;
  for (auto& w : x.top_level_windows()) {
    // The main window is recognised by its exact size, not by its name.
    if (w.width != kMainWindowRect.width || w.height != kMainWindowRect.height) continue;
    // A viewable match replaces a hidden one, never the reverse; between equals the first listed
    // stays.
    if (!found || (w.viewable && !found->viewable)) found = w;
  }
  return found;
}

bool wait_main_window_viewable(X11Client& x, bool want, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto w = find_main_window(x);
    // A missing window counts as not viewable, so waiting for false also succeeds when there is no
    // such window.
    if ((w && w->viewable) == want) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

}  // namespace testsupport
