/*
 * Turns a page's text into a PageCall in fixed steps: size check, parse, shape check, sorting of
 * repeated keys, then moving the fields out of the parsed tree. A missing key is passed on as
 * none, not refused.
 */
#include "framework/page_message.h"

#include <fmt/format.h>

#include <map>
#include <vector>

namespace framework {

util::Result<PageCall> read_page_message(std::string_view text) {
  if (text.size() > kMaxPageMessageBytes)
    return util::fail(util::ErrorCode::too_large, "invalid IPC message",
                      fmt::format("a page message of {} bytes", text.size()));
  std::vector<util::DuplicateKey> duplicates;
  auto parsed = util::parse_json_recording_duplicates(text, duplicates);
  if (!parsed) return util::fail(parsed.error().code, "invalid IPC message", parsed.error().message);
  util::Json& m = *parsed;
  if (!m.is_object()) return util::fail(util::ErrorCode::invalid, "invalid IPC message", "not an object");
  // A key given twice in the message's own members is a broken message; one
  // inside an argument is that argument's fault, for the command's reader.
  std::map<std::string, std::string> arg_faults;
  for (const auto& d : duplicates) {
    // A repeated key is tolerated only inside args, and only when args becomes the payload; with
    // bytes present, args goes unused and the message is refused.
    if (d.path.empty() || d.path[0] != "args" || !m.contains("args") || m.contains("bytes"))
      return util::fail(util::ErrorCode::invalid, "invalid IPC message",
                        fmt::format("duplicate field `{}`", d.key));
    // In {"args":{"o":{"x":1,"x":2}}} the path is args, o, so o is at fault; in
    // {"args":{"a":1,"a":2}} it is just args, and the key a names the argument.
    const std::string& arg = d.path.size() >= 2 ? d.path[1] : d.key;
    arg_faults.emplace(arg, fmt::format("duplicate field `{}`", d.key));
  }
  auto cmd = m.find("cmd");
  if (cmd == m.end() || !cmd->is_string())
    return util::fail(util::ErrorCode::invalid, "invalid IPC message", "no command name");
  PageCall call;
  call.command = std::move(cmd->get_ref<std::string&>());
  if (auto key = m.find("key"); key != m.end() && key->is_string())
    call.key = std::move(key->get_ref<std::string&>());
  // Moved, never copied: copying a value recurses once per level.
  if (auto bytes = m.find("bytes"); bytes != m.end()) {
    // bytes wins over args; a value that is not a string becomes an empty payload, not an error.
    call.payload =
        BytesPayload{bytes->is_string() ? std::move(bytes->get_ref<std::string&>()) : std::string()};
  } else if (auto args = m.find("args"); args != m.end()) {
    call.payload = std::move(*args);
    call.arg_faults = std::move(arg_faults);
  } else {
    call.payload = util::Json::object();
  }
  return call;
}

}  // namespace framework
