// The bridge's reading of page messages: hostile sizes and depths are refused
// with the framework's text, the largest real call passes, the call is intact.
#include "framework/page_message.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string call_with_args(const std::string& args) {
  return R"({"cmd":"import_font_pack","key":"k","args":)" + args + "}";
}

// A JSON string of `size` letters (appended: GCC 12 reports a false
// -Wrestrict on `"\"" + text` in optimised builds).
std::string letters(size_t size) {
  std::string out(1, '"');
  out.append(size, 'A');
  out.push_back('"');
  return out;
}

TEST(PageMessage, HostileMessagesAreRefusedWithTheFrameworkText) {
  struct Case {
    const char* name;
    std::string text;
    util::ErrorCode code;
  };
  const Case cases[] = {
      {"nested 60,000 deep", call_with_args(std::string(60000, '[') + std::string(60000, ']')),
       util::ErrorCode::too_large},
      {"one nesting level over",
       call_with_args(std::string(util::kMaxJsonDepth, '[') + std::string(util::kMaxJsonDepth, ']')),
       util::ErrorCode::too_large},
      {"over the size bound", call_with_args(letters(framework::kMaxPageMessageBytes)),
       util::ErrorCode::too_large},
      {"not JSON", "{", util::ErrorCode::invalid},
      {"no object", "[]", util::ErrorCode::invalid},
      {"no command", R"({"key":"k"})", util::ErrorCode::invalid},
      {"a command that is no string", R"({"cmd":1})", util::ErrorCode::invalid},
      {"a key given twice", R"({"cmd":"a","cmd":"b"})", util::ErrorCode::invalid},
  };
  for (const auto& c : cases) {
    auto r = framework::read_page_message(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "invalid IPC message") << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().detail;
  }
}

// A key given twice inside an argument is no broken message: it is that
// argument's fault, for the command's reader to answer.
TEST(PageMessage, AKeyGivenTwiceInsideAnArgumentIsThatArgumentsFault) {
  auto twice = framework::read_page_message(
      R"({"cmd":"launch_csgo","key":"k","args":{"request":{"expectedSteamId":"1","expectedSteamId":"2"},)"
      R"("other":[{"a":1,"a":2}],"x":1,"x":2}})");
  ASSERT_TRUE(twice) << twice.error().detail;
  EXPECT_EQ(twice->arg_faults,
            (std::map<std::string, std::string>{{"request", "duplicate field `expectedSteamId`"},
                                                {"other", "duplicate field `a`"},
                                                {"x", "duplicate field `x`"}}));
  EXPECT_EQ(std::get<util::Json>(twice->payload)["request"]["expectedSteamId"], "2");
  auto once = framework::read_page_message(R"({"cmd":"c","key":"k","args":{"a":{"b":1}}})");
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->arg_faults.empty());
  for (const char* broken :
       {R"({"cmd":"c","key":"k","key":"k","args":{}})", R"({"cmd":"c","key":"k","args":{},"args":{}})",
        R"({"cmd":"c","key":"k","bytes":"x","args":{"a":1,"a":2}})"}) {
    auto r = framework::read_page_message(broken);
    ASSERT_FALSE(r) << broken;
    EXPECT_EQ(r.error().message, "invalid IPC message") << broken;
  }
}

TEST(PageMessage, TheLargestFontImportAndDeepestArgumentsPass) {
  // The font import's bound: the padded base64 text of 8 MiB.
  const std::string data(11'184'812, 'A');
  auto font = framework::read_page_message(call_with_args(R"({"data":")" + data + "\"}"));
  ASSERT_TRUE(font) << font.error().detail;
  EXPECT_EQ(font->command, "import_font_pack");
  EXPECT_EQ(font->key, "k");
  const auto& args = std::get<util::Json>(font->payload);
  EXPECT_EQ(args["data"].get_ref<const std::string&>().size(), data.size());

  // The message's own object is one level, so its arguments may take the rest.
  const size_t depth = util::kMaxJsonDepth - 1;
  auto deep = framework::read_page_message(call_with_args(std::string(depth, '[') + std::string(depth, ']')));
  ASSERT_TRUE(deep) << deep.error().detail;
}

TEST(PageMessage, ReadsTheCallAsThePageSentIt) {
  auto plain = framework::read_page_message(R"({"cmd":"launcher_version"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->key);
  EXPECT_EQ(std::get<util::Json>(plain->payload), util::Json::object());

  auto bytes = framework::read_page_message(R"({"cmd":"plugin:x|y","key":5,"bytes":"raw"})");
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(bytes->key);  // not a string: no key
  EXPECT_EQ(std::get<framework::BytesPayload>(bytes->payload).bytes, "raw");

  auto args = framework::read_page_message(R"({"cmd":"c","key":"k","args":{"b":[1,{"c":null}],"a":"x"}})");
  ASSERT_TRUE(args);
  EXPECT_EQ(util::to_compact_json(std::get<util::Json>(args->payload)), R"({"b":[1,{"c":null}],"a":"x"})");
}

}  // namespace
