// The main window and what surrounds it: the site check and hand-over
// (open_launcher), the automatic zoom and the fit into the monitor, the close
// request, the tray handlers, bringing the window up, the quit question and
// the modal message box. Everything but open_launcher and show_message_box
// runs on the main thread; show_message_box may be called from any thread and
// blocks its caller until answered. ZOOM_PERCENT is the only state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/url.h"

namespace mavren {

extern std::atomic<uint32_t> ZOOM_PERCENT;

// A modal box; always brought to the foreground (MB_SETFOREGROUND is added);
// answers the button id, 0 when the box cannot be shown. Title before text.
uint32_t show_message_box(const framework::AppHandle& app, std::optional<framework::Window> owner,
                          const std::string& title, const std::string& text, uint32_t flags);

// Shows, restores and focuses window "main", each failure ignored.
void show_main_window(const framework::AppHandle& app);

// A close into the tray: hides the window while the tray icon is on screen,
// else (no tray host on this desktop) minimizes it, so it can be brought back.
util::Result<void> close_to_tray(const framework::Window& window);

// True at once while no game runs; otherwise Yes of the quit question.
bool confirm_quit(const framework::AppHandle& app);

// Equal tuple origins; opaque origins and unparsable texts match nothing.
bool same_origin(const util::Url& address, std::string_view text);

void apply_auto_zoom(const framework::Window& window);
void fit_window_to_monitor(const framework::Window& window);

void on_main_window_event(const framework::Window& window, const framework::WindowEvent& event);
void on_tray_menu_event(const framework::AppHandle& app, const std::string& item_id);
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);

// The limit of one attempt of the site check, in all.
inline constexpr std::chrono::seconds SITE_REQUEST_TIMEOUT{8};

// The site check and hand-over; runs on a worker. null or one of three
// sentences. The launcher always takes SITE_REQUEST_TIMEOUT; tests pass a
// shorter one.
util::Result<void> open_launcher(const ServiceConfig& config, const framework::Window& window,
                                 std::chrono::milliseconds request_timeout = SITE_REQUEST_TIMEOUT);

// The zoom percent for a window's inner size (physical) and scale, or none
// when the window is too small to decide.
std::optional<uint32_t> auto_zoom_percent(double physical_width, double physical_height, double scale);

// Set by shell_ready: the start page drew (the draw watchdog reads it).
extern std::atomic<bool> SHELL_READY;

class CommandRegistry;
// Registers the window's and the shell page's commands.
void register_shell_commands(CommandRegistry& registry);

}  // namespace mavren
