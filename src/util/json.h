// JSON for the whole launcher: one strict reader (a SAX pass that refuses a
// BOM, a key given twice and trailing text, and keeps integers apart from
// fractions), the readers that turn values into records with the JSON
// reader's own fault descriptions, and writers that keep member order and
// replace invalid UTF-8 instead of throwing. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace util {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a text the strict reader accepts.
// Copying, comparing and writing a value recurse once per level; this bound
// keeps them far from the end of any thread's stack.
inline constexpr size_t kMaxJsonDepth = 256;

// Parses one JSON text strictly. The error's message describes the fault; its
// code is `too_large` for a text nested deeper than `max_depth`, else `invalid`.
Result<Json> parse_json_strict(std::string_view text, size_t max_depth = kMaxJsonDepth);

// A key given twice in one object: the steps from the root down to that
// object (member keys, and array positions as decimal text), and the key.
struct DuplicateKey {
  std::vector<std::string> path;
  std::string key;
  bool operator==(const DuplicateKey&) const = default;
};
// As parse_json_strict, except that a key given twice is recorded in
// `duplicates`, in text order, instead of refused; its later value replaces
// the earlier one.
Result<Json> parse_json_recording_duplicates(std::string_view text, std::vector<DuplicateKey>& duplicates,
                                             size_t max_depth = kMaxJsonDepth);

// Compact text (no white space), invalid UTF-8 replaced by U+FFFD.
std::string to_compact_json(const Json& value);
// Pretty text: two spaces per level, "key": value, no final line break.
std::string to_pretty_json(const Json& value);
// A JSON string literal of `text` (quotes included), invalid UTF-8 replaced.
std::string json_quote(std::string_view text);

// The value, or null when there is none (a payload's optional field).
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

namespace jsonread {

// The JSON reader's description of a value in a fault message:
// null, boolean `true`, integer `5`, floating point `2.5`, string "x", sequence, map.
std::string describe(const Json& value);

// "invalid type: {}, expected {}"
std::string invalid_type(const Json& value, std::string_view expected);

// Integers in range; fractions and other types are refused.
Result<uint64_t> read_unsigned(const Json& value, uint64_t max,
                               std::string_view expected);  // expected: "u8", "u32"...
Result<int64_t> read_i64(const Json& value);
Result<std::string> read_string(const Json& value);
Result<bool> read_bool(const Json& value);
// A unit enum written as its string; "unknown variant `{}`, expected ..." otherwise.
Result<std::string> read_variant(const Json& value, std::span<const std::string_view> variants);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string expected_list(std::span<const std::string_view> names);

// Reads a record written as an object (or as an array of its field values in
// field order). The caller reads each field with `field(i)`.
class RecordReader {
 public:
  // fields: the record's keys in order; deny_unknown: refuse other keys;
  // min_array: how many array elements are required (the rest take defaults).
  static Result<RecordReader> open(const Json& value, std::string_view record_name,
                                   std::span<const std::string_view> fields, bool deny_unknown,
                                   std::optional<size_t> min_array = std::nullopt);
  // The value of field i, or nullptr when it is absent.
  const Json* field(size_t i) const { return i < values_.size() ? values_[i] : nullptr; }
  // "missing field `{}`" for a required absent field.
  Result<const Json*> required(size_t i) const;

 private:
  std::span<const std::string_view> fields_;
  std::vector<const Json*> values_;
};

}  // namespace jsonread
}  // namespace util
