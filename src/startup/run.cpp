/*
 * Takes the launcher from process start to exit. run() calls build_app, which puts shared states,
 * plugins and handlers on a builder, makes the context on a large-stack thread and builds the app;
 * run_app then enters the event loop. setup_app is the setup hook: it creates the window, settles
 * registry entries, logging and the session file, and starts the background threads before
 * subscribing to deep links. One marker file links two process lifetimes: the draw watchdog writes
 * it and asks for a restart, and the next build_app finds it and turns the GPU off.
 */
#include "startup/run.h"

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "auth/auth.h"
#include "deep_links/deep_links.h"
#include "downloads/downloads.h"
#include "fonts/fonts.h"
#include "framework/clock.h"
#include "framework/gtk/entry.h"
#include "framework/plugins.h"
#include "game/game.h"
#include "heartbeat/heartbeat.h"
#include "logs/logs.h"
#include "platform/atomic_file.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "presence/presence.h"
#include "session/session.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "startup/app_context.h"
#include "startup/commands.h"
#include "updater/updater.h"
#include "util/log_sink.h"

namespace mavren {
namespace {

constexpr auto kWatchdogDelay = std::chrono::seconds(12);
constexpr size_t kContextStack = 8 * 1024 * 1024;

// The launcher's own long-lived threads run detached to the end of the process.
void start_detached(std::string name, std::function<void(std::stop_token)> body) {
  // Nobody joins or stops the thread after this, so the body must own whatever it uses. The
  // callers here capture the app handle and the config by value.
  auto thread = platform::start_thread(std::move(name), std::move(body));
  if (!thread) logs::fatal(thread.error().log_text());
  thread->detach();
}

// Looks at the entry itself and does not follow a link, so a broken link still counts as present.
// A status that cannot be determined counts as absent.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The icon is written now; the key and its values join `registry`, which the
// start-up hook writes once for the links and the toast identity together.
void write_toast_identity(const framework::AppHandle& app, platform::RegistryBatch& registry) {
  auto dir = app.app_data_dir();
  // Without a data directory there is no place for the icon, so the batch is left without the
  // toast key and the caller commits the rest.
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  const std::filesystem::path icon = std::filesystem::path(*dir) / "notification-icon.png";
  (void)platform::write_file_atomic(icon, notification_icon_png());
  const std::string key = std::string("Software\\Classes\\AppUserModelId\\") + std::string(IDENTIFIER);
  platform::RegValue name;
  name.type = platform::RegType::Sz;
  name.text = "MAVREN";
  platform::RegValue uri;
  uri.type = platform::RegType::Sz;
  uri.text = icon.string();
  registry.create_key(key).set_value(key, "DisplayName", name).set_value(key, "IconUri", uri);
}

util::Result<void> create_tray(const framework::AppHandle& app) {
  framework::TrayConfig tray;
  tray.id = "main";
  tray.tooltip = "MAVREN";
  tray.icon = app.context().default_window_icon;
  tray.items = {{"open", "Open MAVREN", true}, {"quit", "Quit", true}};
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  return app.create_tray(tray);
}

void subscribe_deep_links(const framework::AppHandle& app, const ServiceConfig& config) {
  // A link that started this process is already waiting, so it is handled first; the listener
  // below covers the links that arrive while the launcher runs.
  if (auto current = app.current_deep_link()) handle_deep_links(app, config, *current);
  app.listen("deep-link://new-url", [app, config](const std::string& payload) {
    auto json = util::parse_json_strict(payload);
    if (!json || !json->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : *json) {
      // One element that is no string drops the whole payload: ["a", 5] opens nothing, not even
      // "a". This is why the links are collected first and handled after the loop.
      if (!u.is_string()) return;
      urls.push_back(u.get<std::string>());
    }
    handle_deep_links(app, config, urls);
  });
}

}  // namespace

// Built from the environment because build_app needs it before there is an app handle to ask for
// the data directory. Reader and writer both use this function, so they agree on the place.
std::optional<std::filesystem::path> software_render_marker_path() {
  auto appdata = platform::appdata_env();
  if (!appdata) return std::nullopt;
  return std::filesystem::path(*appdata) / std::string(IDENTIFIER) / "software-render";
}

bool started_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--minimized") return true;
  return false;
}

util::Result<framework::App> build_app(BuildOptions options) {
  // The layers below the modules log through this sink.
  util::set_log_sink([](util::LogLevel level, std::string_view text) {
    // Info and warn map to their own levels; whatever else the lower layers send is written as an
    // error.
    logs::write_line(level == util::LogLevel::info   ? logs::Level::Info
                     : level == util::LogLevel::warn ? logs::Level::Warn
                                                     : logs::Level::Error,
                     text);
  });
  // Browser arguments reach only a web view started afterwards, so the variable is set here,
  // before a window exists. The mere presence of the marker decides; its content is not read.
  if (auto marker = software_render_marker_path(); marker && entry_exists(*marker))
    platform::set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-gpu");

  // The handlers below outlive this call and its options, so each captures its own copy of the
  // configuration.
  const ServiceConfig config = options.config;
  framework::Builder builder;
  builder.manage(std::make_shared<auth::AuthState>());
  auto settings_state = std::make_shared<settings::SettingsState>();
  // Carries the presence choice into the shared atomic flag whenever settings are saved, so a
  // change does not wait for the next start.
  settings_state->on_saved.push_back(
      [](const settings::LauncherSettings& saved) { PRESENCE_ENABLED.store(saved.discordPresence); });
  builder.manage(settings_state);
  builder.manage(std::make_shared<fonts::FontCatalog>(fonts::FontCatalog{config.font_catalog}));
  if (!options.backend) return util::fail(util::ErrorCode::invalid, "no backend was chosen for the launcher");
  builder.backend(options.backend);
  if (options.args) builder.args(*options.args);
  // Registered before the other plugins, so that a second start hands over its arguments and ends
  // before they take part.
  builder.plugin(framework::single_instance_plugin(on_second_instance));
  builder.plugin(framework::deep_link_plugin());
  builder.plugin(framework::notification_plugin());
  builder.plugin(
      framework::navigation_plugin("navigation-guard", [config](const framework::NavigationRequest& request) {
        return on_navigation(config, request.url, request.may_open_externally);
      }));
  builder.plugin(framework::updater_plugin());
  builder.setup([config](framework::AppHandle& app) { return setup_app(app, config); });
  builder.on_window_event(on_main_window_event);
  // Kept for the whole process: asynchronous commands' tasks refer to it.
  static const CommandRegistry* const commands = new CommandRegistry(launcher_commands());
  builder.invoke_handler([config](framework::Invoke& call) { return commands->dispatch(config, call); });

  // Filled by reference from the other thread, so that thread must have finished before the value
  // is read below. Two failures stay apart: an empty optional means no result was stored, an error
  // inside it means the context could not be built.
  std::optional<util::Result<framework::Context>> context;
  if (!platform::run_on_thread_with_stack(kContextStack, [&] { context = build_app_context(config); }))
    logs::fatal("unable to create thread with 8MiB stack");
  if (!context || !*context) {
    std::fprintf(stderr, "the application context could not be built: %s\n",
                 context ? (*context).error().message.c_str() : "no result");
    platform::exit_now(101);
  }
  return builder.build(std::move(**context));
}

int run_app(framework::App& app) {
  return app.run(on_run_event);
}

void run() {
  auto app =
      build_app(BuildOptions{framework::make_gtk_backend(), production_service_config(), std::nullopt});
  if (!app) {
    std::fprintf(stderr, "launcher runtime failed: %s\n", app.error().message.c_str());
    platform::exit_now(101);
  }
  int code = run_app(*app);
  // Detached threads still run; end without static destructors under them.
  platform::exit_now(code);
}

// Failures are split in two. A missing window entry, a window that cannot be created, titled or
// shown, and a missing tray end the hook with an error; registry trouble is only logged and
// start-up goes on.
util::Result<void> setup_app(framework::AppHandle& app, const ServiceConfig& config) {
  const framework::WindowConfig* entry = app.context().window("main");
  if (!entry) return util::fail("main window config missing");

  framework::WindowOptions options;
  options.on_download = [config](framework::DownloadEvent& e) { return on_webview_download(config, e); };
  auto window = MAVREN_TRY(app.create_window(*entry, options));

  game::load_game_directory(app);
  if (auto r = window.set_title("MAVREN"); !r) return r;
  // A registry stand-in file that is not ours to repair (unreadable, corrupt)
  // must not keep the launcher from starting: the links then stay
  // unregistered and the log says so. The links and the toast identity are
  // one write of the hive, as each write rewrites and renames the whole file.
  platform::DesktopApp desktop{std::string(IDENTIFIER), "MAVREN", {}};
  // Must name the same file that write_toast_identity writes, as both the desktop entry and the
  // toast identity point to it.
  if (auto dir = app.app_data_dir()) desktop.icon = *dir + "/notification-icon.png";
  platform::set_desktop_app(std::move(desktop));
  platform::RegistryBatch registry(platform::Hive::CurrentUser);
  auto scheme = app.register_deep_link_schemes(registry);
  // Has to come before the warning about the links below, which goes to the log.
  logs::init_logging(IDENTIFIER, LAUNCHER_VERSION);
  write_toast_identity(app, registry);
  auto written = registry.commit();
  // Keeps the first cause: a failed write replaces the result only when registering the schemes
  // had worked. A failed commit therefore also counts as unregistered links.
  if (scheme && !written) scheme = std::unexpected(written.error());
  if (!scheme)
    logs::write_line(logs::Level::Warn,
                     fmt::format("the mavren links could not be registered: {}", scheme.error().message));
  game::check_event_folder();
  // A confirmed game still owns its session file (never so at start-up).
  if (!game::is_game_confirmed()) session::remove_session_file();
  auth::clear_legacy_cookies_once(app, config);
  if (auto r = create_tray(app); !r) return r;

  start_presence_thread(config, settings::current_settings(app).discordPresence);
  start_heartbeat(app);
  start_detached("mv-autoupdate", [app](std::stop_token stop) { updater::run_auto_update_loop(app, stop); });

  // A minimized start still sizes and zooms the window but leaves it hidden. In a normal start
  // both are done before show(), so the window appears in its final size.
  bool minimized = started_minimized(app.args());
  fit_window_to_monitor(window);
  apply_auto_zoom(window);
  if (!minimized) {
    if (auto r = window.show(); !r) return r;
  }
  start_detached("mv-watchdog",
                 [app, config](std::stop_token stop) { run_draw_watchdog(app, config, stop); });

  subscribe_deep_links(app, config);
  return {};
}

void on_run_event(const framework::AppHandle&, const framework::RunEvent& event) {
  if (event.kind != framework::RunEventKind::Exit) return;
  // The game is closed before its session file is removed. The removal below runs on exit whether
  // or not a game was running.
  if (game::GAME_RUNNING.load()) {
    logs::write_line(logs::Level::Info, "launcher closing, closing the game");
    game::kill_running_game();
  }
  session::remove_session_file();
}

void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                        const std::string&) {
  // The arguments are those of the second process. The window is brought up in either case, so a
  // plain second start without a link acts as "show the launcher".
  app.handle_deep_link_args(args);
  show_main_window(app);
}

namespace {
bool main_shows_the_site(const framework::AppHandle& app, const ServiceConfig& config) {
  // Uses the committed address, meaning a page that really arrived, not one still being requested.
  // No window, no committed page or an address that does not parse all give false.
  auto window = app.get_window("main");
  auto committed = window ? window->committed_url() : std::nullopt;
  auto url = committed ? util::parse_url(*committed) : std::nullopt;
  return url && mavren::same_origin(*url, config.site_url);
}
}  // namespace

// Example: the first start draws nothing for 12 seconds, writes the marker and restarts; the
// second start runs with the GPU off, and if it draws nothing either, it finds the marker and only
// logs. The restart thus happens once, not in a loop.
void run_draw_watchdog(framework::AppHandle app, const ServiceConfig& config, std::stop_token stop) {
  const auto clock = framework::clock();
  if (!clock->sleep_for(kWatchdogDelay, stop)) return;
  // Either sign is enough: the shell page reported ready, or the window has moved on to the site.
  if (SHELL_READY.load() || main_shows_the_site(app, config)) return;
  auto marker = software_render_marker_path();
  if (!marker) return;
  if (entry_exists(*marker)) {
    logs::write_line(logs::Level::Warn, "the launcher window did not draw even with GPU acceleration off");
    return;
  }
  logs::write_line(logs::Level::Warn,
                   "the launcher window did not draw, restarting it with GPU acceleration off");
  std::error_code ec;
  std::filesystem::create_directories(marker->parent_path(), ec);
  // Without the marker the next start would run exactly like this one, so a failed write cancels
  // the restart.
  if (!platform::write_file_atomic(*marker, "")) return;
  app.request_restart();
  // The process ends through the exit path; this thread only waits for it.
  (void)clock->sleep_until(framework::Clock::never(), stop);
}

}  // namespace mavren
