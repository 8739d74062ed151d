/*
 * Answers the commands that the launcher's pages send over IPC. invoke_handler looks the command
 * up in a table built once, wraps the call in Args and runs the route's body, either at once on
 * the calling thread or in a runtime task. A body first reads its arguments through the typed
 * readers, so a malformed request is refused before anything is done, and then returns a Result
 * that answer turns into a resolve or a reject. Errors travel as sentences from the readers up to
 * the page, with the key and command added on the way.
 */
#include "lib/commands.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <string_view>

#include "auth/auth.h"
#include "game/game.h"
#include "lib/app_context.h"
#include "lib/deep_links.h"
#include "lib/presence.h"
#include "lib/shell.h"
#include "logs/logs.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "util/json.h"

namespace mavren {

// Starts false and becomes true with the shell_ready command; nothing in the command table sets it
// back.
std::atomic<bool> SHELL_READY{false};

namespace {

using util::Json;
using util::Result;
namespace jr = util::jsonread;

// Reads keyed arguments of one call, wrapping every fault in the
// "invalid args" sentence the pages see.
class Args {
 public:
  // Keeps a reference to the call, so an Args must not outlive it. invoke_handler therefore builds
  // one beside the call it serves, inside the task for async routes.
  explicit Args(const framework::Invoke& call) : call_(call) {}

  // The raw value under `key`: nullptr when absent or null.
  Result<const Json*> value(std::string_view key, bool required) const {
    // A bytes payload has no keys to look in, so it is an error even for an optional argument and
    // does not count as an absent one.
    if (std::holds_alternative<framework::BytesPayload>(call_.payload)) {
      return wrap(key,
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              call_.command, key));
    }
    const Json& args = std::get<Json>(call_.payload);
    const Json* v = nullptr;
    // A payload that is JSON but not an object counts as having no keys: optional arguments are
    // none and required ones are reported missing.
    if (args.is_object()) {
      auto it = args.find(std::string(key));
      if (it != args.end()) v = &*it;
    }
    if (!v) {
      if (required) return wrap(key, fmt::format("command {} missing required key {}", call_.command, key));
      return nullptr;
    }
    // A key that holds JSON null also gets here and comes back as a pointer to that null value.
    // optional() tests for it, and required() passes it to the reader.
    return v;
  }

  // Converts with `read`; null is none for optional arguments and goes to
  // `read` (which refuses it) for required ones.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key, std::function<Result<T>(const Json&)> read) const {
    auto v = value(key, false);
    if (!v) return std::unexpected(v.error());
    // Two cases meet here: the pointer is null when the key is absent, and it points to a null
    // value when the page sent null.
    if (!*v || (*v)->is_null()) return std::optional<T>();
    auto r = read(**v);
    if (!r) return wrap(key, r.error().message);
    return std::optional<T>(std::move(*r));
  }

  // Callers must name T, because it cannot be deduced from a lambda through the std::function
  // parameter. T may itself be an optional, for a record that must be there but may carry no
  // value.
  template <class T>
  Result<T> required(std::string_view key, std::function<Result<T>(const Json&)> read) const {
    auto v = value(key, true);
    if (!v) return std::unexpected(v.error());
    auto r = read(**v);
    if (!r) return wrap(key, r.error().message);
    return r;
  }

 private:
  // Puts the reader's message behind the key and the command. A fault in the seconds of
  // notify_match_found starts with "invalid args `seconds` for command `notify_match_found`: ".
  std::unexpected<util::Error> wrap(std::string_view key, const std::string& text) const {
    return util::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, text));
  }
  const framework::Invoke& call_;
};

Result<std::string> read_string(const Json& v) {
  return jr::read_string(v);
}

// An optional string field of a record: absent or null is none.
Result<std::optional<std::string>> opt_string(const Json* v) {
  // The pointer comes from RecordReader::field. Only a value that is present and not null is
  // type-checked, so a number here is an error and not none.
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = jr::read_string(*v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(*s);
}

// `max` must fit into T, because the cast narrows without a check of its own. The callers pair
// uint8_t with 255; with a larger limit 256 would silently become 0.
template <class T>
Result<std::optional<T>> opt_unsigned(const Json* v, uint64_t max, std::string_view name) {
  if (!v || v->is_null()) return std::optional<T>();
  auto n = jr::read_unsigned(*v, max, name);
  if (!n) return std::unexpected(n.error());
  return std::optional<T>(static_cast<T>(*n));
}

// LaunchRequest and LauncherStatusRequest: { expectedSteamId: string | null }.
Result<std::optional<std::string>> read_expected_steam_id(const Json& v, std::string_view record) {
  static constexpr std::array<std::string_view, 1> fields{"expectedSteamId"};
  auto r = jr::RecordReader::open(v, record, fields, true);
  if (!r) return std::unexpected(r.error());
  // Index 0 is the position in `fields`. The result is an inner optional: none says that the page
  // expects no particular id, while a fault in the record is an error.
  return opt_string(r->field(0));
}

Result<PresenceRequest> read_presence_request(const Json& v) {
  // The numbers passed to required() and field() below are positions in this array, so reordering
  // it without them would read one field as another.
  static constexpr std::array<std::string_view, 5> fields{"details", "state", "partySize", "partyMax",
                                                          "since"};
  auto r = jr::RecordReader::open(v, "PresenceRequest", fields, false);
  if (!r) return std::unexpected(r.error());
  PresenceRequest p;
  // Details is the one field that must be there. The fields are read in array order and the first
  // fault ends the read, so a request with two bad fields reports the earlier one.
  auto details = r->required(0);
  if (!details) return std::unexpected(details.error());
  auto d = jr::read_string(**details);
  if (!d) return std::unexpected(d.error());
  p.details = *d;
  auto state = opt_string(r->field(1));
  if (!state) return std::unexpected(state.error());
  p.state = *state;
  // Sizes are limited to one byte. Party size and maximum are read independently, and a size above
  // the maximum is not refused here.
  auto size = opt_unsigned<uint8_t>(r->field(2), 255, "u8");
  if (!size) return std::unexpected(size.error());
  p.partySize = *size;
  auto max = opt_unsigned<uint8_t>(r->field(3), 255, "u8");
  if (!max) return std::unexpected(max.error());
  p.partyMax = *max;
  // The value is read as a signed 64-bit number. When it is absent or null, p.since keeps what
  // PresenceRequest starts with.
  if (const Json* s = r->field(4); s && !s->is_null()) {
    auto since = jr::read_i64(*s);
    if (!since) return std::unexpected(since.error());
    p.since = *since;
  }
  return p;
}

Result<std::string> read_join_request(const Json& v) {
  static constexpr std::array<std::string_view, 1> fields{"matchId"};
  auto r = jr::RecordReader::open(v, "JoinRequest", fields, true);
  if (!r) return std::unexpected(r.error());
  // A missing field and a field of the wrong type are separate errors: required() reports the
  // first, read_string the second.
  auto id = r->required(0);
  if (!id) return std::unexpected(id.error());
  return jr::read_string(**id);
}

// The accepted names are tied to open_steam, which treats whatever is not "install" as the client
// page. A third name added here needs a branch there too, or it would open the client.
Result<std::string> read_steam_page(const Json& v) {
  static constexpr std::array<std::string_view, 2> variants{"install", "client"};
  return jr::read_variant(v, variants);
}

// Answers the call from a body's result.
void answer(framework::Invoke& call, const Result<Json>& result) {
  // Only the error's message reaches the page; its error code is dropped here, so the sentence has
  // to stand by itself.
  if (result)
    call.reply->resolve(*result);
  else
    call.reply->reject(result.error().message);
}

// Adapts calls that succeed without a value: the page gets JSON null on success and the error's
// sentence otherwise.
Result<Json> unit(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

Result<Json> not_yet() {
  return util::fail(NOT_YET);
}

// ---- bodies of the shell's own commands --------------------------------------

Result<Json> toggle_fullscreen(const framework::Window& w) {
  // The new state is the opposite of the one just read, and it is also the answer: a windowed
  // launcher reads false, sets true and answers true. If the state cannot be read, nothing is
  // changed.
  auto now = w.is_fullscreen();
  if (!now) return std::unexpected(now.error());
  auto set = w.set_fullscreen(!*now);
  if (!set) return std::unexpected(set.error());
  return Json(!*now);
}

Result<Json> close_launcher(const framework::AppHandle& app, const framework::Window& w) {
  // With closeToTray the window is only hidden, the app keeps running and no question is asked.
  // Otherwise the player confirms first, and a refusal still answers null, so the page cannot tell
  // from the answer whether the launcher stays.
  if (settings::current_settings(app).closeToTray) return unit(w.hide());
  if (confirm_quit(app)) app.exit(0);
  return Json(nullptr);
}

Result<Json> notify_match_found(const framework::AppHandle& app, uint8_t seconds) {
  // Zero gets a text without a number, since "within 0 seconds" would make no sense. A value of 30
  // gives "Accept within 30 seconds."
  std::string body = seconds == 0 ? std::string("Accept before the timer runs out.")
                                  : fmt::format("Accept within {} seconds.", seconds);
  framework::ToastRequest toast{std::string(IDENTIFIER), "Match found", body, std::nullopt};
  // The icon is a nicety: without an app data folder the toast is shown with no icon path and the
  // command does not fail.
  if (auto dir = app.app_data_dir()) toast.icon_path = *dir + "/notification-icon.png";
  return unit(app.show_toast(toast));
}

Result<Json> open_steam(const std::string& page) {
  // Both addresses use the steam: scheme, so the desktop passes them to the program registered for
  // it and no browser page is involved.
  std::string url =
      page == "install" ? fmt::format("steam://install/{}", 4465480) : std::string("steam://open/main");
  if (!platform::shell_open(url)) return util::fail("Steam could not be opened.");
  return Json(nullptr);
}

Result<Json> open_external(const std::string& text) {
  auto url = is_allowed_external_url(text);
  if (!url) return util::fail("That link can't be opened from the launcher.");
  // Opens the address as the check returned it and not the page's raw text, so what was checked
  // and what is opened cannot differ in how they are parsed.
  if (!platform::shell_open(url->href())) return util::fail("Your browser could not be opened.");
  return Json(nullptr);
}

// ---- the table ---------------------------------------------------------------

using Body = std::function<Result<Json>(framework::Invoke&, const Args&, const ServiceConfig&)>;

// The name is a view and does not own its text; the table fills it with string literals, which
// live as long as the program. `async` decides whether invoke_handler runs the body in place or in
// a task.
struct Route {
  std::string_view name;
  bool async;
  Body body;
};

// Names must be unique, because the lookup stops at the first match and a second entry with the
// same name would never run. Bodies that wait or work for long belong under async, since the
// others hold up the thread that delivered the call.
std::vector<Route> routes() {
  auto str = [](const Json& v) { return read_string(v); };
  return {
      {"shell_ready", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> {
         SHELL_READY.exchange(true);
         return Json(nullptr);
       }},
      {"minimize_launcher", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         return unit(c.window.minimize());
       }},
      {"start_launcher_drag", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         return unit(c.window.start_dragging());
       }},
      {"toggle_launcher_fullscreen", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         return toggle_fullscreen(c.window);
       }},
      {"close_launcher", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         return close_launcher(c.app(), c.window);
       }},
      {"open_launcher", true,
       [](framework::Invoke& c, const Args&, const ServiceConfig& config) -> Result<Json> {
         return unit(open_launcher(config, c.window));
       }},
      {"launcher_version", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> {
         return Json(std::string(LAUNCHER_VERSION));
       }},
      {"launcher_settings", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         // The Windows autostart state is asked for on each call and put beside the stored
         // settings, so the page sees the system's present state.
         settings::LauncherSettingsView view{settings::current_settings(c.app()),
                                             settings::start_with_windows_enabled(), true};
         return settings::to_json(view);
       }},
      {"save_launcher_settings", false,
       [](framework::Invoke& c, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto req =
             a.required<settings::SaveSettingsRequest>("request", settings::read_save_settings_request);
         if (!req) return std::unexpected(req.error());
         auto view = settings::save_requested_settings(c.app(), c.window, *req);
         if (!view) return std::unexpected(view.error());
         return settings::to_json(*view);
       }},
      {"set_presence", false,
       [](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         // A missing or null request is not an error: it reaches set_presence_request as none.
         auto req = a.optional<PresenceRequest>("request", read_presence_request);
         if (!req) return std::unexpected(req.error());
         set_presence_request(*req);
         return Json(nullptr);
       }},
      {"notify_match_found", false,
       [](framework::Invoke& c, const Args& a, const ServiceConfig&) -> Result<Json> {
         // The limit of 255 is what makes the later cast to uint8_t keep the value.
         auto s =
             a.required<uint64_t>("seconds", [](const Json& v) { return jr::read_unsigned(v, 255, "u8"); });
         if (!s) return std::unexpected(s.error());
         return notify_match_found(c.app(), static_cast<uint8_t>(*s));
       }},
      {"open_steam", false,
       [](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto page = a.required<std::string>("page", read_steam_page);
         // A name outside the two accepted ones ends here as an "invalid args" sentence, before a
         // link is built.
         if (!page) return std::unexpected(page.error());
         return open_steam(*page);
       }},
      {"open_external", false,
       [str](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto url = a.required<std::string>("url", str);
         if (!url) return std::unexpected(url.error());
         return open_external(*url);
       }},
      {"open_launcher_logs", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> {
         return unit(logs::open_log_folder());
       }},
      {"send_launcher_logs", true,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
      {"start_launcher_login", false,
       [](framework::Invoke& c, const Args&, const ServiceConfig&) -> Result<Json> {
         auto app = c.app();
         return auth::start_sign_in(app, *app.state<auth::AuthState>());
       }},
      {"launch_csgo", true,
       [](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto req = a.required<std::optional<std::string>>(
             "request", [](const Json& v) { return read_expected_steam_id(v, "LaunchRequest"); });
         if (!req) return std::unexpected(req.error());
         return not_yet();
       }},
      {"join_match", true,
       [](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto req = a.required<std::string>("request", read_join_request);
         if (!req) return std::unexpected(req.error());
         return not_yet();
       }},
      {"game_running", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> {
         return Json(game::is_game_confirmed());
       }},
      {"launcher_status", false,
       [](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         // Two optionals are nested: the outer is none when the request is absent or null, the
         // inner when the request names no id. value_or folds both into the same none for
         // build_launcher_status.
         auto req = a.optional<std::optional<std::string>>(
             "request", [](const Json& v) { return read_expected_steam_id(v, "LauncherStatusRequest"); });
         if (!req) return std::unexpected(req.error());
         return game::build_launcher_status(req->value_or(std::nullopt));
       }},
      {"set_game_directory", false,
       [str](framework::Invoke& c, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto dir = a.required<std::string>("directory", str);
         if (!dir) return std::unexpected(dir.error());
         return unit(game::save_game_directory(c.app(), *dir));
       }},
      {"sync_workshop", true,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
      {"workshop_status", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
      {"font_status", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
      {"select_font_pack", false,
       [str](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto id = a.optional<std::string>("id", str);
         if (!id) return std::unexpected(id.error());
         return not_yet();
       }},
      {"import_font_pack", false,
       [str](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto data = a.required<std::string>("data", str);
         if (!data) return std::unexpected(data.error());
         return not_yet();
       }},
      {"remove_custom_font", false,
       [str](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto id = a.required<std::string>("id", str);
         if (!id) return std::unexpected(id.error());
         return not_yet();
       }},
      {"download_font_pack", true,
       [str](framework::Invoke&, const Args& a, const ServiceConfig&) -> Result<Json> {
         auto id = a.required<std::string>("id", str);
         if (!id) return std::unexpected(id.error());
         return not_yet();
       }},
      {"launcher_update_status", false,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
      {"install_launcher_update", true,
       [](framework::Invoke&, const Args&, const ServiceConfig&) -> Result<Json> { return not_yet(); }},
  };
}

}  // namespace

// The result says whether the command is known, not whether it worked. Failures of a known command
// go to the page through the reply, and false leaves the call unanswered here.
bool invoke_handler(const ServiceConfig& config, framework::Invoke& call) {
  // Built on the first call and never changed afterwards, so the Route pointers taken from it stay
  // valid for tasks that run later.
  static const std::vector<Route> table = routes();
  const Route* route = nullptr;
  for (const auto& r : table) {
    if (r.name.size() == call.command.size() && r.name == call.command) {
      route = &r;
      break;
    }
  }
  if (!route) return false;
  if (!route->async) {
    // Runs on the caller's thread, and the reply is given before this function returns.
    Args args(call);
    answer(call, route->body(call, args, config));
    return true;
  }
  // The task owns the call; it reads its arguments on the worker.
  framework::Runtime::global().spawn([call, route, config]() mutable {
    Args args(call);
    try {
      answer(call, route->body(call, args, config));
    } catch (const std::exception& ex) {
      // Without this an exception would leave the page waiting for a reply; its text becomes the
      // rejection.
      call.reply->reject(ex.what());
    }
  });
  return true;
}

}  // namespace mavren
