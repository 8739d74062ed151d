/*
 * Routes a page's call by name to the body registered for it and turns the body's result into the
 * call's reply. Registration appends to a list that dispatch searches in order, running the body
 * at once or in a runtime task by its mode. Argument faults found by Args come back as error
 * results and so end as rejections. Registration must be finished before the first dispatch,
 * because tasks keep pointers into the list.
 */
#include "commands/registry.h"

#include <fmt/format.h>

#include <exception>

#include "logs/logs.h"

namespace mavren {
namespace {

namespace jr = util::jsonread;

// Answers the call from a body's result.
void answer(framework::Invoke& call, const util::Result<util::Json>& result) {
  if (result)
    call.reply->resolve(*result);
  else
    call.reply->reject(result.error().message);
}

}  // namespace

util::Result<const util::Json*> Args::value(std::string_view key, bool required) const {
  // Bytes carry no keys, so even an optional argument fails here. The test must come before the
  // std::get below, which throws on the wrong alternative.
  if (std::holds_alternative<framework::BytesPayload>(call_.payload)) {
    return wrap(key,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                            call_.command, key));
  }
  // A fault recorded for this key wins over the payload, even when the key is optional.
  if (auto fault = call_.arg_faults.find(std::string(key)); fault != call_.arg_faults.end())
    return wrap(key, fault->second);
  const util::Json& args = std::get<util::Json>(call_.payload);
  const util::Json* v = nullptr;
  // A payload that is not an object counts as one without the key: nullptr if optional, an error
  // if required.
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    if (required) return wrap(key, fmt::format("command {} missing required key {}", call_.command, key));
    return nullptr;
  }
  return v;
}

std::unexpected<util::Error> Args::wrap(std::string_view key, const std::string& text) const {
  return util::fail(util::ErrorCode::invalid,
                    fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, text));
}

void CommandRegistry::add(std::string name, CommandMode mode, CommandBody body) {
  routes_.push_back(Route{std::move(name), mode, std::move(body)});
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r.name);
  return out;
}

bool CommandRegistry::contains(std::string_view name) const {
  for (const auto& r : routes_)
    if (r.name == name) return true;
  return false;
}

bool CommandRegistry::dispatch(const ServiceConfig& config, framework::Invoke& call) const {
  const Route* route = nullptr;
  // The first match wins, so a second route of the same name would never run.
  for (const auto& r : routes_) {
    if (r.name == call.command) {
      route = &r;
      break;
    }
  }
  if (!route) return false;
  // A sync body borrows the caller's call and config. The task below copies both, since dispatch
  // may return before the body runs, and holds only a pointer to the route.
  if (route->mode == CommandMode::sync) {
    CommandCall c{call, config};
    answer(call, route->body(c));
    return true;
  }
  // The task owns the call; it reads its arguments on the worker. The
  // registry outlives every task (start-up keeps it for the whole process).
  framework::Runtime::global().spawn([call, route, config]() mutable {
    // A throwing body is logged and rejected here, so the page still gets an answer.
    try {
      CommandCall c{call, config};
      answer(call, route->body(c));
    } catch (const std::exception& ex) {
      logs::write_line(logs::Level::Error, fmt::format("command {} failed: {}", call.command, ex.what()));
      call.reply->reject(ex.what());
    }
  });
  return true;
}

util::Result<util::Json> done(const util::Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return util::Json(nullptr);
}

util::Result<std::string> read_string_arg(const util::Json& v) {
  return jr::read_string(v);
}

util::Result<std::optional<std::string>> read_optional_string(const util::Json* v) {
  // Checked before the reader runs, so null gives none instead of a type fault.
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(MAVREN_TRY(jr::read_string(*v)));
}

util::Result<std::optional<uint64_t>> read_optional_unsigned(const util::Json* v, uint64_t max,
                                                             std::string_view name) {
  if (!v || v->is_null()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(MAVREN_TRY(jr::read_unsigned(*v, max, name)));
}

}  // namespace mavren
