// The font store's JSON: the one writer of its files and the record readers
// with the store's reading rules (exactly one JSON value, no BOM; a record's
// own key given twice is invalid; other keys are skipped, repeated or not).
#include <fmt/format.h>

#include <unordered_set>

#include "fonts/fonts.h"
#include "platform/atomic_file.h"
#include "platform/os_file.h"

namespace fonts {
namespace {

using util::Json;
using util::Result;

// Where a value sits in a record, and so what it may be.
struct Shape {
  // A scalar stands for a string, number, boolean or null alike; which of these a field accepts is
  // decided later by required_string and optional_string.
  enum class Kind { scalar, object, array } kind = Kind::scalar;
  std::vector<std::pair<std::string_view, const Shape*>> fields;  // object
  const Shape* element = nullptr;                                 // array
};

// Shapes refer to each other by address, and the parser's frames point at them too, so they live
// at namespace scope. The journal, for example, runs kJournal, kBackups, kBackup, kScalar.
const Shape kScalar{};
const Shape kScalarArray{Shape::Kind::array, {}, &kScalar};
const Shape kSelection{Shape::Kind::object, {{"selected", &kScalar}}, nullptr};
const Shape kCachedFiles{Shape::Kind::array, {}, &kScalarArray};
const Shape kCachedRecord{Shape::Kind::object, {{"files", &kCachedFiles}}, nullptr};
const Shape kCustomFont{
    Shape::Kind::object, {{"id", &kScalar}, {"name", &kScalar}, {"family", &kScalar}}, nullptr};
const Shape kBackup{
    Shape::Kind::object, {{"relative", &kScalar}, {"original", &kScalar}, {"applied", &kScalar}}, nullptr};
const Shape kBackups{Shape::Kind::array, {}, &kBackup};
const Shape kJournal{Shape::Kind::object, {{"selected", &kScalar}, {"files", &kBackups}}, nullptr};

// Unknown values may nest; past this they are not ours.
constexpr size_t kMaxSkipDepth = 128;

// Builds a Json tree from the parser's events while a stack of frames follows the shape in step
// with the nesting. Only values the shape names are kept: with kSelection,
// {"selected":"a","x":[1]} leaves a root holding just "selected". A handler that returns false
// stops the parse.
class RecordSax : public nlohmann::json_sax<Json> {
 public:
  explicit RecordSax(const Shape& root) : root_shape_(&root) {}

  std::string error;
  Json root;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fault("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Json::object(), Shape::Kind::object); }
  bool start_array(std::size_t) override { return open(Json::array(), Shape::Kind::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Within a skipped value the top frame is still the record around it, so a nested "selected"
    // must not be matched against that record's fields or counted as a duplicate.
    if (skip_depth_ > 0) return true;
    Frame& f = stack_.back();
    // Cleared for each key, so that an unknown key does not inherit the shape of the one before it
    // and its value is skipped.
    f.child = nullptr;
    for (const auto& [name, shape] : f.shape->fields) {
      if (name != k) continue;
      // Only names in the shape reach this test: {"selected":"a","selected":"b"} fails at the
      // second key, while a repeated unknown key passes.
      if (!f.seen.insert(k).second) return fault(fmt::format("duplicate field `{}`", k));
      f.child = shape;
      f.key = k;
    }
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    return fault(fmt::format("{} (at byte {})", ex.what(), pos));
  }

 private:
  struct Frame {
    const Shape* shape;
    // Points into the tree under root. It stays valid because only the innermost container grows:
    // a parent array can reallocate its elements only after the child's frame has been popped.
    Json* target;
    const Shape* child = nullptr;  // object: the shape of the current key's value; none to skip it
    std::string key;
    std::unordered_set<std::string> seen;
  };

  bool fault(std::string why) {
    // The first reason is kept, since it is the one that stopped the parse.
    if (error.empty()) error = std::move(why);
    return false;
  }

  // The shape the next value takes; none when it is to be skipped.
  const Shape* next_shape() const {
    if (stack_.empty()) return root_shape_;
    const Frame& f = stack_.back();
    // An array gives every element the same shape, whereas an object depends on the key just read.
    return f.shape->kind == Shape::Kind::array ? f.shape->element : f.child;
  }

  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.shape->kind == Shape::Kind::array) {
      f.target->push_back(std::move(v));
      return &f.target->back();
    }
    // Keys of a record are few and unique (see key()).
    (*f.target)[f.key] = std::move(v);
    return &(*f.target)[f.key];
  }

  bool put(Json v) {
    if (skip_depth_ > 0) return true;
    // A scalar is stored without comparing it with the shape's kind. {"files":5} therefore parses,
    // and required_array refuses it afterwards; only containers are checked early, in open().
    if (!next_shape()) return true;
    place(std::move(v));
    return true;
  }

  bool open(Json container, Shape::Kind kind) {
    if (skip_depth_ > 0 || !next_shape()) {
      // Counts the containers open inside a skipped value. For an unknown "x":[[1]] it goes 1, 2,
      // 1, 0, and no frame is pushed, so close() must lower this count before it may pop. The
      // 129th level is refused.
      if (++skip_depth_ > kMaxSkipDepth) return fault("nested too deep");
      return true;
    }
    const Shape* shape = next_shape();
    if (shape->kind != kind) return fault("a value of the wrong type");
    Json* at = place(std::move(container));
    stack_.push_back(Frame{shape, at, nullptr, {}, {}});
    return true;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const Shape* root_shape_;
  std::vector<Frame> stack_;
  size_t skip_depth_ = 0;
};

Result<Json> parse_record(std::string_view text, const Shape& shape) {
  // The JSON library skips a leading byte order mark by itself, so the rule against it has to be
  // enforced before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    return util::fail(util::ErrorCode::invalid, "a byte order mark is not allowed");
  RecordSax sax(shape);
  bool ok = false;
  try {
    // The final true makes the parser demand the end of input after the first value, so "{} {}" is
    // refused; trailing white space is fine.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return util::fail(util::ErrorCode::invalid, ex.what());
  }
  if (!ok) return util::fail(util::ErrorCode::invalid, sax.error.empty() ? "invalid JSON" : sax.error);
  // null, a number, a text or a boolean is valid JSON but no record.
  if (!sax.root.is_object()) return util::fail(util::ErrorCode::invalid, "the record is not a JSON object");
  return std::move(sax.root);
}

std::unexpected<util::Error> invalid(std::string why) {
  return util::fail(util::ErrorCode::invalid, std::move(why));
}

Result<std::string> required_string(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return invalid(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return invalid(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& record, const char* key) {
  auto it = record.find(key);
  // A missing key and an explicit null both mean no value; any other type that is not a string is
  // an error.
  if (it == record.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(fmt::format("`{}` is not a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<const Json*> required_array(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return invalid(fmt::format("missing field `{}`", key));
  if (!it->is_array()) return invalid(fmt::format("`{}` is not an array", key));
  // The pointer leads into the record passed in, so callers keep that record in a local variable
  // for as long as they read the array.
  return &*it;
}

}  // namespace

Json selection_record(const std::optional<std::string>& selected) {
  Json j = Json::object();
  // No selection is written as null, which optional_string reads back as none.
  j["selected"] = selected ? Json(*selected) : Json(nullptr);
  return j;
}

Json cached_record(const std::vector<CachedFile>& files) {
  Json list = Json::array();
  // Json::array is spelled out because a braced list of pairs that begin with strings can turn
  // into an object. One entry becomes ["font.ttf", digest].
  for (const auto& [name, digest] : files) list.push_back(Json::array({name, digest}));
  Json j = Json::object();
  j["files"] = std::move(list);
  return j;
}

Json custom_font_record(const CustomFont& font) {
  Json j = Json::object();
  j["id"] = font.id;
  j["name"] = font.name;
  j["family"] = font.family;
  return j;
}

Json journal_record(const Journal& journal) {
  Json files = Json::array();
  for (const auto& b : journal.files) {
    Json e = Json::object();
    e["relative"] = b.relative;
    // A backup without an original keeps the key with null, so that parse_journal can tell it from
    // an empty string.
    e["original"] = b.original ? Json(*b.original) : Json(nullptr);
    e["applied"] = b.applied;
    files.push_back(std::move(e));
  }
  Json j = Json::object();
  j["selected"] = journal.selected;
  j["files"] = std::move(files);
  return j;
}

Result<std::optional<std::string>> parse_selection(std::string_view text) {
  const Json v = MAVREN_TRY(parse_record(text, kSelection));
  return optional_string(v, "selected");
}

Result<std::vector<CachedFile>> parse_cached(std::string_view text) {
  const Json v = MAVREN_TRY(parse_record(text, kCachedRecord));
  const Json* files = MAVREN_TRY(required_array(v, "files"));
  std::vector<CachedFile> out;
  for (const Json& pair : *files) {
    // The shape only ensures that an inner array holds scalars; the length and the string types
    // are settled here. An empty files list is valid.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return invalid("a cached file is not a pair of strings");
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

Result<CustomFont> parse_custom_font(std::string_view text) {
  const Json v = MAVREN_TRY(parse_record(text, kCustomFont));
  // One by one: an early return from inside a braced initializer would leak
  // the members already built (g++ statement expressions).
  std::string id = MAVREN_TRY(required_string(v, "id"));
  std::string name = MAVREN_TRY(required_string(v, "name"));
  std::string family = MAVREN_TRY(required_string(v, "family"));
  // The id is returned as written, without being checked against is_custom_font_id or a folder
  // name.
  return CustomFont{std::move(id), std::move(name), std::move(family)};
}

Result<Journal> parse_journal(std::string_view text) {
  const Json v = MAVREN_TRY(parse_record(text, kJournal));
  Journal j;
  j.selected = MAVREN_TRY(required_string(v, "selected"));
  // An element that is not an object, such as 5, has no members to find, so required_string
  // reports "relative" as missing. The entries keep their order in the file.
  for (const Json& e : *MAVREN_TRY(required_array(v, "files"))) {
    std::string relative = MAVREN_TRY(required_string(e, "relative"));
    std::optional<std::string> original = MAVREN_TRY(optional_string(e, "original"));
    std::string applied = MAVREN_TRY(required_string(e, "applied"));
    j.files.push_back(Backup{std::move(relative), std::move(original), std::move(applied)});
  }
  return j;
}

Result<void> write_json_file(const path& file, const Json& record) {
  const path parent = file.parent_path();
  // Refuses a bare file name, which has no parent folder to create, and a path ending in a
  // separator, which names no file.
  if (parent.empty() || file.filename().empty())
    return util::fail(util::ErrorCode::invalid, "Invalid font storage path.");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return util::fail(util::ErrorCode::io, platform::os_error_text(ec), ec.message());
  std::string text;
  try {
    // The strict handler throws on text that is not valid UTF-8. The whole text is built before
    // the target is touched, so such a failure leaves the previous file as it was.
    text = record.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    return util::fail(util::ErrorCode::invalid, ex.what());
  }
  // Only this process writes the store (single instance) and the caller holds
  // FONT_STORE_LOCK, so any temporary beside the file is a dead writer's.
  platform::remove_stale_temporaries(file, std::chrono::seconds(0));
  return platform::replace_file(file, text);
}

}  // namespace fonts
