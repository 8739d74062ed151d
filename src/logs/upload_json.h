// The JSON shapes of a log upload: the request body `LogUploadRequest` and
// the service's answer `Uploaded`. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace logs {

struct LogUploadRequest {
  std::string version;  // the launcher's version
  std::string reason;   // "manual" or "crash"
  std::string text;     // the log bundle
};

// Compact JSON {"version":…,"reason":…,"text":…} in that order; invalid UTF-8
// is replaced by U+FFFD.
std::string write_log_upload_request(const LogUploadRequest& request);

struct Uploaded {
  util::Json id;  // kept as received, never interpreted
};

// Reads the body of a successful upload answer: exactly one JSON value with
// only JSON white space around it, either an object holding `id` exactly once
// (other members are ignored) or an array of exactly one element, which is
// the id. Anything else (a BOM, `id` missing or given twice, more than 128
// levels of nesting) is not an Uploaded.
std::optional<Uploaded> read_uploaded(std::string_view body);

// {"id":<value>}, the command's answer.
util::Json uploaded_json(const Uploaded& uploaded);
// The same, as compact text.
std::string write_uploaded(const Uploaded& uploaded);

}  // namespace logs
