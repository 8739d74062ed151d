// The strict JSON reader against hostile texts: nesting, many keys, duplicates.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "util/json.h"

namespace {

std::string nested_arrays(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(StrictJson, NestingIsBoundedAndTheBoundIsTold) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested_arrays(util::kMaxJsonDepth), true},         {nested_objects(util::kMaxJsonDepth), true},
      {nested_arrays(util::kMaxJsonDepth + 1), false},    {nested_objects(util::kMaxJsonDepth + 1), false},
      {"{\"args\":" + nested_arrays(60000) + "}", false}, {nested_objects(60000), false},
  };
  for (const auto& c : cases) {
    auto r = util::parse_json_strict(c.text);
    EXPECT_EQ(r.has_value(), c.accepted) << c.text.substr(0, 40) << "... (" << c.text.size() << " bytes)";
    if (!r) {
      EXPECT_EQ(r.error().code, util::ErrorCode::too_large);
      EXPECT_NE(r.error().message.find("nested more than 256 levels"), std::string::npos)
          << r.error().message;
    }
  }
  // A value of the deepest accepted kind copies and writes back unchanged.
  auto deepest = util::parse_json_strict(nested_objects(util::kMaxJsonDepth));
  ASSERT_TRUE(deepest);
  const util::Json copy = *deepest;
  EXPECT_EQ(util::to_compact_json(copy), nested_objects(util::kMaxJsonDepth));
}

TEST(StrictJson, ManyKeysReadInLinearTimeInTheirOrder) {
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = kKeys - 1; i >= 0; --i) {
    if (i != kKeys - 1) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += "}";
  // Processor time, not wall time: a loaded machine or a sanitizer build must not fail it.
  const std::clock_t start = std::clock();
  auto r = util::parse_json_strict(text);
  const double took = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(r->begin().key(), "k199999");
  EXPECT_EQ((*r)["k0"], 0);
  // A per-key search made this minutes long; linear work is a fraction of a second
  // (a few seconds under ThreadSanitizer).
  EXPECT_LT(took, 30.0);
}

TEST(StrictJson, RefusesWhatTheStrictReaderAlwaysRefused) {
  const char* const refused[] = {
      R"({"a":1,"a":2})",
      R"({"a":{"b":1,"b":1}})",
      R"([{"x":1},{"y":2,"y":3}])",
      "\xEF\xBB\xBF{}",
      "{} x",
      "",
      "[1,]",
  };
  for (const char* text : refused) {
    auto r = util::parse_json_strict(text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_EQ(r.error().code, util::ErrorCode::invalid) << text;
    }
  }
  // The same key in sibling objects is no duplicate.
  auto siblings = util::parse_json_strict(R"({"x":{"a":1},"y":{"a":2},"a":3})");
  ASSERT_TRUE(siblings) << siblings.error().message;
  EXPECT_EQ(util::to_compact_json(*siblings), R"({"x":{"a":1},"y":{"a":2},"a":3})");
}

}  // namespace
