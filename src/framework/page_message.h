// The bridge's reading of one page message: the text the page API posted,
// bounded in size before it is parsed, into the call it asks for. Pure; any
// thread. Pages are untrusted: every fault is one error the bridge answers
// with "invalid IPC message".
#pragma once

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
};

// {"cmd": string, "key": string, "args": value} or {..., "bytes": string}.
util::Result<PageCall> read_page_message(std::string_view text);

}  // namespace framework
