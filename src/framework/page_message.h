// The bridge's reading of one page message: the text the page API posted,
// bounded in size before it is parsed, into the call it asks for. Pure; any
// thread. Pages are untrusted: every fault of the message is one error the
// bridge answers with "invalid IPC message"; a key given twice inside an
// argument is left to the command's argument reader.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app.h"
#include "util/error.h"
#include "util/json.h"

namespace framework {

// Larger page messages are refused before parsing: the largest call, a font
// import, carries about 11.2 MB of base64 text.
inline constexpr size_t kMaxPageMessageBytes = 16 * 1024 * 1024;

struct PageCall {
  std::string command;
  std::optional<std::string> key;  // none when absent or not a string
  std::variant<util::Json, BytesPayload> payload;
  // Arguments that hold a key given twice: the reader's text ("duplicate
  // field `x`") by argument name, for the command to refuse the call with.
  std::map<std::string, std::string> arg_faults;
};

// {"cmd": string, "key": string, "args": value} or {..., "bytes": string}.
util::Result<PageCall> read_page_message(std::string_view text);

}  // namespace framework
