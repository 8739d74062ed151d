/*
 * Builds JSON trees from text through its own SAX handler, writes trees back as text, and turns
 * single values into typed results or fault sentences. Both parse functions share parse_strictly
 * and differ only in whether they hand it a list for duplicates. The handler stops a parse by
 * returning false and leaves the reason in its members. RecordReader matches a value to a list of
 * fields and keeps pointers into that value's tree, so the tree must outlive the reader unchanged.
 */
#include "util/json.h"

#include <fmt/format.h>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace util {
namespace {

// Builds an ordered_json while refusing a key given twice and nesting deeper
// than the limit. Linear in the text: each open object keeps a hash set of its
// keys, and members are appended without ordered_map's linear lookup.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(size_t max_depth, std::vector<DuplicateKey>* duplicates = nullptr)
      : max_depth_(max_depth), duplicates_(duplicates) {}

  std::string error;
  bool too_deep = false;
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(v)); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    // A refused container gets no key set. An accepted object gets its own, dropped again by
    // end_object(), so keys_.back() belongs to the innermost open object even with arrays in
    // between.
    if (!open(Json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      if (!duplicates_) {
        error = fmt::format("duplicate field `{}`", k);
        return false;
      }
      // path_ starts with the root's empty step, which is skipped here. In {"a":[{"x":1,"x":2}]}
      // the record holds the path "a", "0" and the key "x". A key given three times is recorded
      // twice.
      duplicates_->push_back(DuplicateKey{{path_.begin() + 1, path_.end()}, k});
      replace_ = true;
    }
    key_ = k;
    has_key_ = true;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    error = fmt::format("{} (at byte {})", ex.what(), pos);
    return false;
  }

 private:
  bool open(Json container) {
    // Counts the containers already open: with a limit of 256, the 256th nested one is accepted
    // and the 257th refused.
    if (stack_.size() >= max_depth_) {
      too_deep = true;
      error = fmt::format("nested more than {} levels deep", max_depth_);
      return false;
    }
    // Where the container sits, for the duplicates' paths (the root has none).
    std::string step;
    // Must come before put(), which moves key_ away and grows the array: the array's size at this
    // point is the index the new element will get.
    if (duplicates_ && !stack_.empty())
      step = stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : key_;
    if (!put(std::move(container))) return false;
    stack_.push_back(last_);
    if (duplicates_) path_.push_back(std::move(step));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (duplicates_) path_.pop_back();
    return true;
  }

  // Stores a value as the root or in the innermost open container, and leaves last_ pointing at
  // where it landed so that open() can push that address.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    Json* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    } else {
      if (!has_key_) return false;
      has_key_ = false;
      if (replace_) {
        // A recorded duplicate: its later value replaces the earlier one.
        replace_ = false;
        // The earlier member is found by a linear search and keeps its place in the order; only
        // its value changes.
        Json& slot = (*parent)[key_];
        slot = std::move(v);
        last_ = &slot;
        return true;
      }
      // The key is known to be new (see key()): append, no lookup.
      auto& members = static_cast<Members&>(parent->get_ref<Json::object_t&>());
      members.emplace_back(std::move(key_), std::move(v));
      last_ = &members.back().second;
    }
    return true;
  }

  using Members = std::vector<std::pair<const std::string, Json>>;

  size_t max_depth_;
  std::vector<DuplicateKey>* duplicates_;
  std::vector<std::string> path_;  // with duplicates_: one step per open container
  bool replace_ = false;
  std::vector<std::unordered_set<std::string>> keys_;
  // Addresses inside `root`. They stay valid although the vectors around them may reallocate,
  // because a parent gets no new element while its child is open.
  std::vector<Json*> stack_;
  Json* last_ = nullptr;
  std::string key_;
  bool has_key_ = false;
};

// Whole numbers below 1e16 keep one decimal, so 3.0 reads "3.0" and is not mistaken for an
// integer. Fractions, larger numbers and non-finite values take fmt's default form.
std::string format_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

namespace {

Result<Json> parse_strictly(std::string_view text, size_t max_depth, std::vector<DuplicateKey>* duplicates) {
  // The library would skip a leading byte order mark silently, so it has to be caught before the
  // parse.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(ErrorCode::invalid, "a byte order mark is not allowed");
  }
  StrictSax sax(max_depth, duplicates);
  bool ok = false;
  try {
    // The last argument makes text after the value a fault. What the library throws becomes an
    // Error below, like the faults the handler reports.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ErrorCode::invalid, ex.what());
  }
  // put() can return false without setting a sentence, hence the fallback text.
  if (!ok)
    return fail(sax.too_deep ? ErrorCode::too_large : ErrorCode::invalid,
                sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text, size_t max_depth) {
  return parse_strictly(text, max_depth, nullptr);
}

// Entries are appended as they are met and the list is not cleared first, so it can hold some even
// when the parse fails.
Result<Json> parse_json_recording_duplicates(std::string_view text, std::vector<DuplicateKey>& duplicates,
                                             size_t max_depth) {
  return parse_strictly(text, max_depth, &duplicates);
}

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_quote(std::string_view text) {
  return to_compact_json(Json(std::string(text)));
}

namespace jsonread {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", json_quote(v.get_ref<const std::string&>()));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<uint64_t> read_unsigned(const Json& v, uint64_t max, std::string_view expected) {
  // Tested first because is_number_integer() is true for unsigned values too. With a max of 255,
  // 255 is returned and 256 is refused.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615 and pass when max
    // is that large.
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return static_cast<uint64_t>(n);
  }
  return fail(invalid_type(v, expected));
}

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast.
    if (n > static_cast<uint64_t>(INT64_MAX))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    return static_cast<int64_t>(n);
  }
  return fail(invalid_type(v, "i64"));
}

Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(invalid_type(v, "a string"));
}

Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Result<std::string> read_variant(const Json& v, std::span<const std::string_view> variants) {
  if (!v.is_string()) return fail(invalid_type(v, "string or map"));
  const auto& s = v.get_ref<const std::string&>();
  for (auto name : variants)
    if (name == s) return s;
  return fail(fmt::format("unknown variant `{}`, expected {}", s, expected_list(variants)));
}

Result<RecordReader> RecordReader::open(const Json& value, std::string_view record_name,
                                        std::span<const std::string_view> fields, bool deny_unknown,
                                        std::optional<size_t> min_array) {
  RecordReader r;
  r.fields_ = fields;
  // Null marks a field as absent until a value is found. The reader keeps the span of names, not a
  // copy, so the names must outlive it as well.
  r.values_.assign(fields.size(), nullptr);
  auto expecting = [&] {
    return fmt::format("struct {} with {} element{}", record_name, fields.size(),
                       fields.size() == 1 ? "" : "s");
  };
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool known = false;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == it.key()) {
          r.values_[i] = &it.value();
          known = true;
          break;
        }
      }
      if (!known && deny_unknown)
        return fail(fmt::format("unknown field `{}`, expected {}", it.key(), expected_list(fields)));
    }
    return r;
  }
  if (value.is_array()) {
    // With four fields and a min_array of 2, lengths 2 to 4 are accepted, and at length 2 the last
    // two fields stay null. Without min_array the length must match exactly.
    size_t need = min_array.value_or(fields.size());
    if (value.size() < need)
      return fail(fmt::format("invalid length {}, expected {}", value.size(), expecting()));
    if (value.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    for (size_t i = 0; i < value.size(); ++i) r.values_[i] = &value[i];
    return r;
  }
  return fail(invalid_type(value, fmt::format("struct {}", record_name)));
}

// A field given as JSON null counts as present: its pointer is set, and the caller meets the null
// when reading the value.
Result<const Json*> RecordReader::required(size_t i) const {
  if (i < values_.size() && values_[i]) return values_[i];
  return fail(fmt::format("missing field `{}`", fields_[i]));
}

}  // namespace jsonread
}  // namespace util
