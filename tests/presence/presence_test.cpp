// The intake of set_presence requests and the activity they produce, on a
// the manual clock, whose Unix time stands still so the window bounds are exact.
#include "presence/presence.h"

#include <gtest/gtest.h>

#include <limits>

#include "framework/clock.h"

namespace {

using mavren::PresenceRequest;
using mavren::StoredPresence;

// The time window for `since` is measured from this value. With the clock standing still, kNow -
// 21600 and kNow + 60 are exactly its last accepted seconds, and one second further either way is
// refused.
constexpr long long kNow = 1'700'000'000;

// The clock, the stored request and its generation counter are global, so they outlive a test.
// SetUp resets the first two before each test; the counter is never reset, so a test has to
// compare it with a reading of its own.
class PresenceIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::set_clock(framework::manual_clock(kNow));
    mavren::set_presence_request(std::nullopt);
  }
  void TearDown() override { framework::set_clock(framework::real_clock()); }

  // Copies the request while holding its mutex, so the comparison in the caller runs on a private
  // value after the lock is released.
  static std::optional<StoredPresence> stored() {
    std::lock_guard lock(mavren::PRESENCE_REQUEST.mutex);
    return mavren::PRESENCE_REQUEST.request;
  }
};

// The rows fix the order of the steps: control characters go first, then the text is cut to 64
// characters, then white space is trimmed, and a result shorter than two characters becomes none.
// Ten spaces and 70 letters are cut to ten spaces and 54 letters, so 54 letters remain; trimming
// first would leave 64.
TEST(CleanPresenceText, Table) {
  const std::string letters70(70, 'x');
  const std::string letters64(64, 'y');
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  // Some literals are split after a hex escape because the escape would otherwise take in a
  // following "a" or "b" as another hex digit. Lengths count Unicode scalars: a single two-byte
  // character is too short, while two four-byte ones are enough.
  const Case cases[] = {
      {"two letters", "ab", "ab"},
      {"one letter", "a", std::nullopt},
      {"empty", "", std::nullopt},
      {"one letter in spaces", "   a   ", std::nullopt},
      {"spaces and controls only", " \t\x01 \x7F ", std::nullopt},
      {"tab removed, not replaced", "Ranked\tMatch", "RankedMatch"},
      {"cut before trim", std::string(10, ' ') + letters70, std::string(54, 'x')},
      {"cut at 64", letters64 + "zzz", letters64},
      {"controls do not count", std::string(100, '\t') + "ab", "ab"},
      {"controls skipped before the cut", "a" + std::string(70, '\x01') + "b", "ab"},
      {"C1 controls",
       "a\xC2\x80\xC2\x85\xC2\x9F"
       "b",
       "ab"},
      {"U+00A0 is not a control",
       "a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"unicode white space trimmed", "\xE3\x80\x80\xC2\xA0Mirage\xE2\x80\xAF", "Mirage"},
      {"one two-byte character", "\xC3\xA9", std::nullopt},
      {"two astral characters", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"64 scalars of four bytes",
       [] {
         std::string s;
         // 70 scalars make 280 bytes, and the expected 64 make 256, so a cut that counted bytes or
         // UTF-16 units would fail this row.
         for (int i = 0; i < 70; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }()},
      {"ill-formed byte counts as U+FFFD",
       "\xFF"
       "a",
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mavren::clean_presence_text(c.in), c.out);
  }
}

TEST_F(PresenceIntake, PartySinceAndStateRules) {
  struct Case {
    const char* name;
    PresenceRequest in;
    std::optional<StoredPresence> out;
  };
  using P = mavren::PresenceParty;
  // Only the details can refuse the whole request; a bad state, party or since is dropped alone
  // and the rest is kept. A party needs both numbers, with 1 <= size <= max <= 10. The int64
  // extremes must be dropped like other values outside the window, although subtracting the
  // minimum from kNow would overflow.
  const Case cases[] = {
      {"everything kept",
       {"  Ranked ", " Mirage ", 2, 5, kNow - 100},
       StoredPresence{"Ranked", "Mirage", P{2, 5}, kNow - 100}},
      {"party 1 of 1", {"Ranked", {}, 1, 1, {}}, StoredPresence{"Ranked", {}, P{1, 1}, {}}},
      {"party 10 of 10", {"Ranked", {}, 10, 10, {}}, StoredPresence{"Ranked", {}, P{10, 10}, {}}},
      {"party size 0", {"Ranked", "Mirage", 0, 5, {}}, StoredPresence{"Ranked", "Mirage", {}, {}}},
      {"size above max", {"Ranked", "Mirage", 6, 5, {}}, StoredPresence{"Ranked", "Mirage", {}, {}}},
      {"max 11", {"Ranked", "Mirage", 3, 11, {}}, StoredPresence{"Ranked", "Mirage", {}, {}}},
      {"size only", {"Ranked", {}, 3, {}, {}}, StoredPresence{"Ranked", {}, {}, {}}},
      {"max only", {"Ranked", {}, {}, 5, {}}, StoredPresence{"Ranked", {}, {}, {}}},
      {"since 6 h back",
       {"Ranked", {}, {}, {}, kNow - 21600},
       StoredPresence{"Ranked", {}, {}, kNow - 21600}},
      {"since 60 s ahead", {"Ranked", {}, {}, {}, kNow + 60}, StoredPresence{"Ranked", {}, {}, kNow + 60}},
      {"since too old", {"Ranked", {}, {}, {}, kNow - 21601}, StoredPresence{"Ranked", {}, {}, {}}},
      {"since too far ahead", {"Ranked", {}, {}, {}, kNow + 61}, StoredPresence{"Ranked", {}, {}, {}}},
      {"since minimum",
       {"Ranked", {}, {}, {}, std::numeric_limits<int64_t>::min()},
       StoredPresence{"Ranked", {}, {}, {}}},
      {"since maximum",
       {"Ranked", {}, {}, {}, std::numeric_limits<int64_t>::max()},
       StoredPresence{"Ranked", {}, {}, {}}},
      {"state cleans to nothing", {"Ranked", " x\t", 2, 5, {}}, StoredPresence{"Ranked", {}, P{2, 5}, {}}},
      {"details of one character", {"x", "Mirage", 2, 5, kNow}, std::nullopt},
      {"details of spaces and controls", {" \t \x01 ", "Mirage", 2, 5, kNow}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first keeps a row from passing on what the row before it stored, which matters
    // because several neighbouring rows expect the same value.
    mavren::set_presence_request(std::nullopt);
    mavren::set_presence_request(c.in);
    EXPECT_EQ(stored(), c.out);
  }
}

TEST_F(PresenceIntake, GenerationMovesOnlyWhenTheStoredValueChanges) {
  auto generation = [] { return mavren::PRESENCE_GENERATION.load(); };
  // Read after SetUp has cleared the request, so the next call with none changes nothing.
  const uint64_t g0 = generation();

  mavren::set_presence_request(std::nullopt);  // none while none is stored
  EXPECT_EQ(generation(), g0);

  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 2, 5, kNow});
  EXPECT_EQ(generation(), g0 + 1);
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 2, 5, kNow});
  // Both texts clean to the values already stored, so the comparison must be made on the cleaned
  // request, not on the raw one.
  mavren::set_presence_request(PresenceRequest{" Ranked\t", "\x01Mirage  ", 2, 5, kNow});
  EXPECT_EQ(generation(), g0 + 1);

  // A refused party compares as an absent one.
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 0, 5, kNow});
  EXPECT_EQ(generation(), g0 + 2);
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 6, 5, kNow});
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", {}, {}, kNow});
  EXPECT_EQ(generation(), g0 + 2);
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 2, 5, kNow});
  EXPECT_EQ(generation(), g0 + 3);

  // From here single fields change in turn: the party's max, the state, then the start time by one
  // second. Each must count as a change by itself.
  mavren::set_presence_request(PresenceRequest{"Ranked", "Mirage", 2, 6, kNow});
  EXPECT_EQ(generation(), g0 + 4);
  mavren::set_presence_request(PresenceRequest{"Ranked", {}, 2, 6, kNow});
  EXPECT_EQ(generation(), g0 + 5);
  mavren::set_presence_request(PresenceRequest{"Ranked", " ", 2, 6, kNow});  // state dropped: same as absent
  EXPECT_EQ(generation(), g0 + 5);
  mavren::set_presence_request(PresenceRequest{"Ranked", {}, 2, 6, kNow - 1});
  EXPECT_EQ(generation(), g0 + 6);
  // A refused request does not leave the old one in place: it replaces it with none, which is a
  // change. The explicit none that follows is then no change.
  mavren::set_presence_request(PresenceRequest{"x", {}, 2, 6, kNow - 1});  // cleans to none
  EXPECT_EQ(generation(), g0 + 7);
  EXPECT_EQ(stored(), std::nullopt);
  mavren::set_presence_request(std::nullopt);
  EXPECT_EQ(generation(), g0 + 7);
}

// The whole text is compared, so key order and the lack of spaces are part of the expectation. An
// absent state or party leaves its key out instead of writing null.
TEST(BuildPresenceActivity, ExactShape) {
  // With no start time stored, the timestamp falls back to the second argument, 1234.
  const StoredPresence defaults{"In the launcher", "Closed beta", {}, {}};
  EXPECT_EQ(
      mavren::build_presence_activity(defaults, 1234, "https://mavren.example").dump(),
      R"({"name":"MAVREN","details":"In the launcher","state":"Closed beta","timestamps":{"start":1234},)"
      R"("assets":{"large_image":"logo","large_text":"MAVREN"},)"
      R"("buttons":[{"label":"Visit MAVREN","url":"https://mavren.example"}]})");

  // A stored start time wins over the 1234 passed in. The -7 lies far outside the intake's window
  // yet comes through unchanged, so the builder relies on the intake for that check. The party is
  // written as size, then max.
  const StoredPresence full{"Ranked", {}, mavren::PresenceParty{2, 5}, -7};
  EXPECT_EQ(mavren::build_presence_activity(full, 1234, "http://127.0.0.1:8080").dump(),
            R"({"name":"MAVREN","details":"Ranked","timestamps":{"start":-7},"party":{"size":[2,5]},)"
            R"("assets":{"large_image":"logo","large_text":"MAVREN"},)"
            R"("buttons":[{"label":"Visit MAVREN","url":"http://127.0.0.1:8080"}]})");
}

}  // namespace
