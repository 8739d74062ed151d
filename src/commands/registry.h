// The command registry: every command a page calls by name, registered by
// the module that owns it. A command has a name, a mode (sync: the body runs
// on the main thread; async: a runtime task reads the arguments and runs the
// body on a worker), an argument reader (keyed arguments, with the JSON
// reader's fault texts wrapped in the framework's "invalid args" sentence)
// and a body. Every routed call is answered exactly once.
//
// Threads: modules register while start-up assembles the application, before
// it runs; the registry is read-only afterwards and dispatch may then run on
// the main thread. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "service_config/service_config.h"
#include "util/error.h"
#include "util/json.h"

namespace mavren {

// Reads keyed arguments of one call, wrapping every fault in the
// "invalid args" sentence the pages see.
class Args {
 public:
  explicit Args(const framework::Invoke& call) : call_(call) {}

  // The raw value under `key`: nullptr when absent.
  util::Result<const util::Json*> value(std::string_view key, bool required) const;

  // Converts with `read`; absent or null is none.
  template <class T>
  util::Result<std::optional<T>> optional(std::string_view key,
                                          std::function<util::Result<T>(const util::Json&)> read) const {
    const util::Json* v = MAVREN_TRY(value(key, false));
    if (!v || v->is_null()) return std::optional<T>();
    auto r = read(*v);
    if (!r) return wrap(key, r.error().message);
    return std::optional<T>(std::move(*r));
  }

  // Converts with `read`; null goes to `read` (which refuses it).
  template <class T>
  util::Result<T> required(std::string_view key,
                           std::function<util::Result<T>(const util::Json&)> read) const {
    const util::Json* v = MAVREN_TRY(value(key, true));
    auto r = read(*v);
    if (!r) return wrap(key, r.error().message);
    return r;
  }

 private:
  std::unexpected<util::Error> wrap(std::string_view key, const std::string& text) const;
  const framework::Invoke& call_;
};

// One routed call, as a body sees it.
struct CommandCall {
  framework::Invoke& invoke;
  const ServiceConfig& config;

  framework::AppHandle app() const { return invoke.app(); }
  const framework::Window& window() const { return invoke.window; }
};

enum class CommandMode { sync, async };

using CommandBody = std::function<util::Result<util::Json>(CommandCall&)>;

class CommandRegistry {
 public:
  // A command without arguments. Names are unique (the grant test checks).
  void add(std::string name, CommandMode mode, CommandBody body);

  // A command whose arguments `read` takes from the call before `body` runs;
  // a reader's error is the call's answer and the body does not run.
  template <class A>
  void add(std::string name, CommandMode mode, std::function<util::Result<A>(const Args&)> read,
           std::function<util::Result<util::Json>(CommandCall&, A)> body) {
    add(std::move(name), mode,
        [read = std::move(read), body = std::move(body)](CommandCall& call) -> util::Result<util::Json> {
          A args = MAVREN_TRY(read(Args(call.invoke)));
          return body(call, std::move(args));
        });
  }

  // Every routed name, in registration order.
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;

  // The invoke handler: true when the name is routed (the call's reply is
  // then taken); false leaves the call to the framework.
  bool dispatch(const ServiceConfig& config, framework::Invoke& call) const;

 private:
  struct Route {
    std::string name;
    CommandMode mode;
    CommandBody body;
  };
  std::vector<Route> routes_;
};

// ---- helpers for bodies and readers ---------------------------------------

// null for a body that succeeded without an answer.
util::Result<util::Json> done(const util::Result<void>& r);

util::Result<std::string> read_string_arg(const util::Json& v);
// A field of a record that may be absent or null (none), else a string.
util::Result<std::optional<std::string>> read_optional_string(const util::Json* v);
// A field of a record that may be absent or null (none), else 0..max.
util::Result<std::optional<uint64_t>> read_optional_unsigned(const util::Json* v, uint64_t max,
                                                             std::string_view name);

}  // namespace mavren
