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
  // The id's JSON text as received, never interpreted: numbers keep their
  // digits (`1e2`, integers past 64 bits); only the white space between
  // tokens is dropped.
  std::string id;
};

// Reads the body of a successful upload answer: exactly one JSON value with
// only JSON white space around it, either an object holding `id` exactly once
// (other members are ignored) or an array of exactly one element, which is
// the id. Read by the strict reader, so linear in the body. Anything else (a
// BOM, `id` missing, a key given twice, more than 128 levels of nesting) is
// not an Uploaded.
std::optional<Uploaded> read_uploaded(std::string_view body);

// {"id":<value>}, the command's answer (a page reads numbers as doubles
// whatever their text).
util::Json uploaded_json(const Uploaded& uploaded);
// {"id":<the id's text>}, compact.
std::string write_uploaded(const Uploaded& uploaded);

}  // namespace logs
