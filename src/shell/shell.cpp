/*
 * Reacts to window and tray events and leads the window from the start page to the site. Resize
 * and scale events go through apply_auto_zoom, which works out a percent and passes it on only
 * when it differs from the stored one. A close request either puts the window away or asks
 * confirm_quit, which the tray's quit item also uses. open_launcher probes the site with pauses
 * between attempts and navigates the window only once a server has answered.
 */
#include "shell/shell.h"

#include <algorithm>
#include <cmath>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/logs.h"
#include "net/http.h"
#include "settings/settings.h"
#include "util/log_sink.h"

namespace mavren {

// Zero means that no zoom has been set yet. Computed percents lie between 80 and 125, so the first
// one always differs and reaches the window.
std::atomic<uint32_t> ZOOM_PERCENT{0};

namespace {

// The size at which the zoom is 100 percent, in logical pixels; it equals the starting size in
// main_window_config.
constexpr double kDesignWidth = 1200;
constexpr double kDesignHeight = 760;
constexpr double kMinLogical = 200;
constexpr double kGrowthShare = 0.25;
constexpr double kMinZoom = 0.8;
constexpr double kMaxZoom = 1.25;
constexpr int kSiteAttempts = 6;
constexpr auto kSitePause = std::chrono::seconds(4);

const char* const kQuitText =
    "CS:GO is still running. Quitting the launcher closes the game too.\n\nQuit anyway?";

}  // namespace

uint32_t show_message_box(const framework::AppHandle& app, std::optional<framework::Window> owner,
                          const std::string& title, const std::string& text, uint32_t flags) {
  // The box is shown up to the first zero character, as the system's box does.
  auto cut = [](const std::string& s) { return s.substr(0, s.find('\0')); };
  return app.message_box(owner, cut(title), cut(text), flags | framework::mb::SETFOREGROUND);
}

void show_main_window(const framework::AppHandle& app) {
  auto w = app.get_window("main");
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

// No is the default button, so pressing Enter by habit doesn't close a running game. A box that
// can't be shown answers 0, which is not Yes, so the launcher keeps running.
bool confirm_quit(const framework::AppHandle& app) {
  if (!game::GAME_RUNNING.load()) return true;
  auto owner = app.get_window("main");
  uint32_t answer =
      show_message_box(app, owner, "MAVREN", kQuitText,
                       framework::mb::YESNO | framework::mb::ICONWARNING | framework::mb::DEFBUTTON2);
  return answer == framework::mb::IDYES;
}

bool same_origin(const util::Url& address, std::string_view text) {
  return util::same_origin(address, text);
}

// Takes the smaller of the two ratios to the design size so that the page fits both ways. At scale
// 1, 1920 by 1080 gives 1.6 and 1.42; the excess of 0.42 is cut to a quarter, and the result is
// 111. A window of 1000 by 640 shrinks in full proportion, to 83.
std::optional<uint32_t> auto_zoom_percent(double physical_width, double physical_height, double scale) {
  // Written as a negation so that NaN is turned away along with zero and negative scales.
  if (!(scale > 0)) return std::nullopt;
  double w = physical_width / scale;
  double h = physical_height / scale;
  if (w < kMinLogical || h < kMinLogical) return std::nullopt;
  double z = std::min(w / kDesignWidth, h / kDesignHeight);
  if (z > 1) z = 1 + (z - 1) * kGrowthShare;
  z = std::clamp(z, kMinZoom, kMaxZoom);
  return static_cast<uint32_t>(std::round(z * 100));  // halves away from zero
}

void apply_auto_zoom(const framework::Window& window) {
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  if (!size || !scale) return;
  auto p = auto_zoom_percent(size->width, size->height, *scale);
  if (!p) return;
  // Resizing by hand sends many events; those that round to the same percent stop here.
  uint32_t previous = ZOOM_PERCENT.exchange(*p);
  if (previous != *p) (void)window.set_zoom(*p / 100.0);
}

// Only shrinks, never enlarges, and compares in logical pixels. A work area of 1920 by 1032 at
// scale 1.5 is 1280 by 688, so a window of 1200 by 760 becomes 1200 by 688 and is centred again.
void fit_window_to_monitor(const framework::Window& window) {
  auto monitor = window.current_monitor();
  // Two separate tests: the query may fail, or it may succeed and find no monitor.
  if (!monitor || !*monitor) return;
  auto outer = window.outer_size();
  if (!outer) return;
  double scale = (*monitor)->scale_factor > 0 ? (*monitor)->scale_factor : 1.0;
  double work_w = (*monitor)->work_area_size.width / scale;
  double work_h = (*monitor)->work_area_size.height / scale;
  double win_w = outer->width / scale;
  double win_h = outer->height / scale;
  if (win_w > work_w || win_h > work_h) {
    (void)window.set_size({std::min(work_w, win_w), std::min(work_h, win_h)});
    (void)window.center();
  }
}

util::Result<void> close_to_tray(const framework::Window& window) {
  auto app = window.app();
  if (app && app.tray_shown()) return window.hide();
  return window.minimize();
}

// A scale change needs a new zoom even at the same physical size, because the logical size is
// derived from both. For a close request, leaving prevent_close untouched lets the close go ahead.
void on_main_window_event(const framework::Window& window, const framework::WindowEvent& event) {
  using K = framework::WindowEventKind;
  if (window.label() != "main") return;
  if (event.kind == K::Resized || event.kind == K::ScaleFactorChanged) {
    apply_auto_zoom(window);
    return;
  }
  if (event.kind != K::CloseRequested) return;
  auto app = window.app();
  if (!app) return;
  if (settings::current_settings(app).closeToTray) {
    *event.prevent_close = true;
    (void)close_to_tray(window);
    return;
  }
  if (!confirm_quit(app)) *event.prevent_close = true;
}

// Quit ignores closeToTray, so it remains a way to exit while the window's close button only hides
// it.
void on_tray_menu_event(const framework::AppHandle& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    if (confirm_quit(app)) app.exit(0);
  }
}

// A click reports press and release separately; acting on the release alone brings the window up
// once.
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  if (event.kind == framework::TrayIconEvent::Kind::Click && event.button == framework::MouseButton::Left &&
      event.state == framework::MouseButtonState::Up)
    show_main_window(app);
}

util::Result<void> open_launcher(const ServiceConfig& config, const framework::Window& window,
                                 std::chrono::milliseconds request_timeout) {
  net::ClientOptions options;
  options.total_timeout = request_timeout;
  // Only the status line matters to the check, so a redirect counts as an answer and the body is
  // not read.
  options.follow_redirects = false;
  options.read_body = false;
  options.ca_file = config.ca_file;
  options.connect_to = config.connect_to;
  auto client = net::Client::build(options);
  if (!client) return util::fail("Unable to prepare a connection check.");
  const std::string target = config.site_url + "/app";
  bool up = false;
  for (int attempt = 1; attempt <= kSiteAttempts && !up; ++attempt) {
    if (attempt > 1) {
      auto pause =
          framework::Runtime::global().spawn_blocking([] { framework::clock()->sleep_for(kSitePause); });
      try {
        pause.get();
      } catch (...) {
        // A failed pause only shortens the wait.
        logs::warn("the pause before reaching the site again failed: " + util::current_exception_text());
      }
    }
    auto answer = client->get(target);
    // Any status below 500 proves the site is up, so 302 or 404 ends the loop, while 503 or a
    // failed request leads to the next attempt.
    up = answer && answer->status < 500;
  }
  if (!up) return util::fail("The MAVREN servers could not be reached.");
  auto url = util::parse_url(target);
  if (!url) return util::fail("The launcher destination is unavailable.");
  // A failed navigation gives the same sentence as an unreachable site.
  if (!window.navigate(url->href())) return util::fail("The MAVREN servers could not be reached.");
  return {};
}

}  // namespace mavren
