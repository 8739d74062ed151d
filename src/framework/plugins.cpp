/*
 * Implements the built-in plugins and two AppHandle methods for deep links. The factories hand
 * each plugin out as a plain Plugin, which is then driven through setup, handle_command or
 * on_navigation. Single instance is the involved one: its setup becomes the listener, hands this
 * start to the running launcher and ends the process, or goes on without a socket. A deep link
 * from the command line is checked against the context's schemes, stored, then emitted as an
 * event.
 */
#include "framework/plugins.h"

#include <cstdio>

#include "framework/app_inner.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "util/log_sink.h"
#include "util/url.h"

namespace framework {
namespace {

class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const AppHandle&, const std::vector<std::string>&, const std::string&)>;
  explicit SingleInstancePlugin(Callback cb) : callback_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }

  // Never returns an error: a start that can neither listen nor hand over goes on alone. When no
  // socket place is found, only a refused one is reported, through run_alone.
  util::Result<void> setup(AppHandle& app) override {
    auto place = platform::instance_socket_place(app.context().identifier);
    if (!place) {
      if (place.error().code == util::ErrorCode::refused) run_alone(app, place.error());
      return {};  // no transport: run without it
    }
    const auto path = std::move(*place);
    util::Json msg = util::Json::object();
    msg["args"] = app.args();
    msg["cwd"] = platform::current_directory();
    const std::string text = util::to_compact_json(msg);
    // Another start can act between bind and send, so the two are retried. A stale socket goes:
    // bind in_use, send not_found, remove, and the second pass binds. If another start binds
    // first, that pass sends to it instead. After three passes this start goes on without a
    // socket.
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto server = platform::InstanceServer::bind(path);
      if (server) {
        // inner will own the server, so the listener holds inner weakly; a shared_ptr here would
        // be a cycle that keeps both alive.
        std::weak_ptr<AppInner> weak = app.inner();
        auto cb = callback_;
        auto started = (*server)->start([weak, cb](std::string message) {
          auto inner = weak.lock();
          if (!inner) return;
          // The text comes from another process, so its shape is checked: anything but a JSON
          // object is dropped, entries of args that are not strings are skipped, and a missing cwd
          // becomes an empty string.
          auto parsed = util::parse_json_strict(message);
          if (!parsed || !parsed->is_object()) return;
          std::vector<std::string> args;
          if (auto it = parsed->find("args"); it != parsed->end() && it->is_array())
            for (auto& a : *it)
              if (a.is_string()) args.push_back(a.get<std::string>());
          std::string cwd;
          if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string())
            cwd = it->get<std::string>();
          // Posted so that the callback runs on the main thread; the job holds inner itself, which
          // keeps the app alive until it has run.
          inner->backend->post([inner, cb, args, cwd] {
            if (cb) cb(AppHandle(inner), args, cwd);
          });
        });
        if (!started) return {};  // no listener: run without the transport
        app.inner()->instance_server = std::move(*server);
        return {};
      }
      if (server.error().code != util::ErrorCode::in_use) return {};  // no transport: run without it
      auto sent = platform::send_to_running_instance(path, text, std::chrono::milliseconds(1500));
      if (sent) platform::exit_now(0);
      // Another user's listener got nothing; its socket is not ours to remove.
      if (sent.error().code == util::ErrorCode::refused) {
        run_alone(app, sent.error());
        return {};
      }
      // Only a definite "nobody listens" means a stale socket of a launcher
      // that ended: take it over. Any other failure leaves the running
      // launcher its socket, and this start ends as a second start does.
      if (sent.error().code != util::ErrorCode::not_found) {
        std::fprintf(stderr, "the running launcher did not take this start: %s\n",
                     sent.error().log_text().c_str());
        platform::exit_now(0);
      }
      std::error_code ec;
      // This overload does not throw, and a file another start has already removed is no error;
      // the next bind shows whether the place is free.
      std::filesystem::remove(path, ec);
    }
    return {};
  }

 private:
  // The place of the socket is another user's: a second start there would
  // hand its command line to them, or end without a word. This start says so
  // and runs on its own; its log line waits until the log is open.
  static void run_alone(AppHandle& app, const util::Error& error) {
    const std::string line =
        "the single-instance socket's place is not this user's alone (" + error.log_text() +
        "): this launcher runs without it, and later starts cannot hand their links over";
    std::fprintf(stderr, "%s\n", line.c_str());
    app.inner()->setup_log_lines.emplace_back(util::LogLevel::error, line);
  }

  Callback callback_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  std::string name() const override { return "deep-link"; }
  util::Result<void> setup(AppHandle& app) override {
    app.handle_deep_link_args(app.args());
    return {};
  }
};

class NotificationPlugin final : public Plugin {
 public:
  std::string name() const override { return "notification"; }
  // Answers every command and always returns true. A bytes payload, missing options or a title
  // that is not a string does not fail the call: the toast is requested with empty text in that
  // place.
  bool handle_command(Invoke& call, std::string_view command) override {
    if (command == "notify" || command == "show") {
      const util::Json* args = std::get_if<util::Json>(&call.payload);
      std::string title, body;
      if (args && args->is_object() && args->contains("options") && (*args)["options"].is_object()) {
        const auto& o = (*args)["options"];
        if (o.contains("title") && o["title"].is_string()) title = o["title"];
        if (o.contains("body") && o["body"].is_string()) body = o["body"];
      }
      ToastRequest t{call.app().context().identifier, title, body, std::nullopt};
      auto r = call.app().show_toast(t);
      if (r)
        call.reply->resolve(nullptr);
      else
        call.reply->reject(r.error().message);
      return true;
    }
    if (command == "is_permission_granted") {
      call.reply->resolve(true);
      return true;
    }
    if (command == "request_permission" || command == "permission_state" || command == "check_permissions") {
      call.reply->resolve("granted");
      return true;
    }
    if (command == "get_pending" || command == "get_active" || command == "list_channels") {
      call.reply->resolve(util::Json::array());
      return true;
    }
    // A command not named above succeeds with null and does nothing, so a new one needs its branch
    // before this line.
    call.reply->resolve(nullptr);
    return true;
  }
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string name() const override { return "updater"; }
};

class NavigationPlugin final : public Plugin {
 public:
  NavigationPlugin(std::string name, std::function<bool(const NavigationRequest&)> hook)
      : name_(std::move(name)), hook_(std::move(hook)) {}
  std::string name() const override { return name_; }
  bool on_navigation(const Window&, const NavigationRequest& request) override {
    // An empty hook answers true; calling an empty std::function would throw
    // std::bad_function_call.
    return hook_ ? hook_(request) : true;
  }

 private:
  std::string name_;
  std::function<bool(const NavigationRequest&)> hook_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(
    std::function<void(const AppHandle&, const std::vector<std::string>&, const std::string&)> callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}
std::unique_ptr<Plugin> deep_link_plugin() {
  return std::make_unique<DeepLinkPlugin>();
}
std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<NotificationPlugin>();
}
std::unique_ptr<Plugin> updater_plugin() {
  return std::make_unique<UpdaterPlugin>();
}
std::unique_ptr<Plugin> navigation_plugin(std::string name,
                                          std::function<bool(const NavigationRequest&)> hook) {
  return std::make_unique<NavigationPlugin>(std::move(name), std::move(hook));
}

void AppHandle::handle_deep_link_args(const std::vector<std::string>& args) const {
  // A link counts only as the sole argument after the program path: two entries are examined, one
  // or three are ignored.
  if (args.size() != 2) return;
  auto url = util::parse_url(args[1]);
  if (!url) return;
  const auto& schemes = inner_->context.deep_link_schemes;
  if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return;
  std::vector<std::string> links{url->href()};
  {
    // The lock covers just the store and is released before emit_internal, so whatever the event
    // sets off can take the mutex and find the new link.
    std::lock_guard lock(inner_->mutex);
    inner_->current_deep_link = links;
  }
  util::Json payload = links;
  emit_internal("deep-link://new-url", util::to_compact_json(payload));
}

// The first scheme that fails ends the loop with its error; earlier ones have already been handed
// to the batch, which then covers only part of the list.
util::Result<void> AppHandle::register_deep_link_schemes(platform::RegistryBatch& batch) const {
  for (const auto& scheme : inner_->context.deep_link_schemes)
    MAVREN_TRY(platform::register_url_scheme(batch, scheme, inner_->context.identifier));
  return {};
}

}  // namespace framework
