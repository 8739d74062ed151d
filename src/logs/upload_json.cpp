#include "logs/upload_json.h"

namespace logs {
namespace {

using Json = util::Json;

constexpr size_t MAX_NESTING = 128;

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the string literal that opens at `at` (just past its quote).
size_t skip_string(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// The end of the value that starts at `at` in a text the strict reader
// accepted. One pass, no recursion.
size_t skip_value(std::string_view text, size_t at) {
  size_t depth = 0;
  size_t i = at;
  do {
    i = skip_space(text, i);
    if (i >= text.size()) return i;
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (c == ',' || c == ':') {
      ++i;
    } else {
      while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
        ++i;
    }
  } while (depth > 0);
  return i;
}

// The value's text without the white space between its tokens: numbers keep
// their digits as written.
std::string compact_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      const size_t end = skip_string(value, i);
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      if (!is_json_space(value[i])) out.push_back(value[i]);
      ++i;
    }
  }
  return out;
}

// The text of the top-level member `id` of an object text, or of the single
// element of an array text. The text was accepted by the strict reader.
std::string_view id_text(std::string_view text, bool is_array) {
  size_t i = skip_space(text, 0) + 1;  // past '{' or '['
  if (is_array) {
    const size_t start = skip_space(text, i);
    return text.substr(start, skip_value(text, start) - start);
  }
  while (i < text.size()) {
    i = skip_space(text, i);
    const size_t key_end = skip_string(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    i = skip_space(text, key_end) + 1;  // past ':'
    const size_t start = skip_space(text, i);
    const size_t end = skip_value(text, start);
    // Keys may be written with escapes: compare what they mean.
    if (key == "\"id\"") return text.substr(start, end - start);
    if (key.find('\\') != std::string_view::npos) {
      auto name = util::parse_json_strict(key);
      if (name && *name == "id") return text.substr(start, end - start);
    }
    i = skip_space(text, end) + 1;  // past ','
  }
  return {};
}

}  // namespace

std::string write_log_upload_request(const LogUploadRequest& request) {
  Json body = Json::object();
  body["version"] = request.version;
  body["reason"] = request.reason;
  body["text"] = request.text;
  return util::to_compact_json(body);
}

std::optional<Uploaded> read_uploaded(std::string_view body) {
  // Linear in the body: a key given twice (`id` included) is refused.
  auto value = util::parse_json_strict(body, MAX_NESTING);
  if (!value) return std::nullopt;
  if (value->is_array()) {
    if (value->size() != 1) return std::nullopt;
  } else if (!value->is_object() || !value->contains("id")) {
    return std::nullopt;
  }
  return Uploaded{compact_text(id_text(body, value->is_array()))};
}

util::Json uploaded_json(const Uploaded& uploaded) {
  Json body = Json::object();
  // The text was read strictly once already.
  auto id = util::parse_json_strict(uploaded.id);
  body["id"] = id ? std::move(*id) : Json(nullptr);
  return body;
}

std::string write_uploaded(const Uploaded& uploaded) {
  return "{\"id\":" + uploaded.id + "}";
}

}  // namespace logs
