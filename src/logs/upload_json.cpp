#include "logs/upload_json.h"

#include "logs/logs.h"
#include "util/log_sink.h"

namespace logs {
namespace {

using Json = nlohmann::ordered_json;

constexpr int MAX_NESTING = 128;

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string write_log_upload_request(const LogUploadRequest& request) {
  Json body = Json::object();
  body["version"] = request.version;
  body["reason"] = request.reason;
  body["text"] = request.text;
  return compact(body);
}

std::optional<Uploaded> read_uploaded(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the reader would skip it silently
  int top_level_ids = 0;
  struct TooDeep {};
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == "id") ++top_level_ids;
    // Stop at once: nothing of a too-deep answer is kept or walked.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= MAX_NESTING) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    if (value.is_array()) {
      if (value.size() != 1) return std::nullopt;
      return Uploaded{std::move(value[0])};
    }
    if (!value.is_object() || top_level_ids != 1) return std::nullopt;
    return Uploaded{std::move(value["id"])};
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (...) {
    // out of memory on a huge body
    write_line(Level::Warn, "the upload answer could not be read: " + util::current_exception_text());
    return std::nullopt;
  }
}

util::Json uploaded_json(const Uploaded& uploaded) {
  Json body = Json::object();
  body["id"] = uploaded.id;
  return body;
}

std::string write_uploaded(const Uploaded& uploaded) {
  return compact(uploaded_json(uploaded));
}

}  // namespace logs
