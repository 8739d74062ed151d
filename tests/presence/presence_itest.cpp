// The presence thread end to end: the real loop, on its own thread for each
// test, talks to the fake Discord endpoint over a Unix socket in a temp
// $XDG_RUNTIME_DIR, on the manual clock: each step moves the clock and waits
// until the thread sleeps again, so every timer is checked to the
// millisecond. Only the client's 5 s socket time-out runs in real time.
// Every test starts from the same state (switched off, no request, no game,
// the endpoint up and answering) and stops and joins its thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "framework/clock.h"
#include "game/game.h"
#include "presence/presence.h"
#include "platform/thread.h"
#include "support/fake_discord.h"
#include "support/paths.h"

namespace {

using testsupport::DiscordEvent;
using testsupport::FakeDiscord;
using Kind = DiscordEvent::Kind;
using TimePoint = framework::Clock::time_point;

using namespace std::chrono_literals;

const char* kAppId = "112233445566778899";
const char* kSite = "http://127.0.0.1:9";
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TimePoint now() {
  return framework::clock()->now();
}

struct World {
  testsupport::TempDir dir;
  std::unique_ptr<FakeDiscord> fake;
  std::shared_ptr<framework::ManualClock> clock = framework::manual_clock();
  long long start_time = 0;  // the presence start time of the running test's thread
};
World* world = nullptr;

FakeDiscord& fake() {
  return *world->fake;
}

class PresenceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    const auto runtime = world->dir.path() / "run";
    const auto tmp = world->dir.path() / "tmp";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(tmp);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    framework::set_clock(world->clock);
    world->fake = std::make_unique<FakeDiscord>(runtime / "discord-ipc-0");
    world->fake->start();
  }
  void TearDown() override {
    world->fake.reset();
    framework::set_clock(framework::real_clock());
    delete world;
    world = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PresenceEnvironment);

void set_game_confirmed(bool confirmed) {
  std::lock_guard lock(game::CURRENT_GAME.mutex);
  if (!confirmed) {
    game::CURRENT_GAME.record.reset();
    return;
  }
  auto record = std::make_shared<game::GameRecord>();
  record->executable = "csgo_linux64";
  record->process_id = 1;
  record->running = true;
  record->reported = true;
  game::CURRENT_GAME.record = record;
}

std::vector<DiscordEvent> activities() {
  return testsupport::set_activity_frames(fake().events());
}

// Waits (real time) until at least `n` SET_ACTIVITY frames have arrived.
std::vector<DiscordEvent> wait_activities(size_t n) {
  fake().wait_until([&](auto& ev) { return testsupport::set_activity_frames(ev).size() >= n; }, 10s);
  return activities();
}

// Waits until the presence thread sleeps on the clock again: it has done all
// that the last step called for. What it wrote reaches the fake a moment
// later, so a check that nothing came gives the fake that moment.
void settle() {
  ASSERT_TRUE(world->clock->wait_for_sleepers(1, 15s)) << "the presence thread never went back to sleep";
  std::this_thread::sleep_for(50ms);
}

void advance(framework::Clock::duration d) {
  world->clock->advance(d);
  settle();
}

const nlohmann::json& activity_of(const DiscordEvent& e) {
  return e.json->at("args").at("activity");
}

// The activity that must have been sent. `start` none means the presence
// start time, which the thread took when the environment started it.
nlohmann::json expected_activity(const std::string& details, std::optional<std::string> state,
                                 std::optional<long long> start = {},
                                 std::optional<std::pair<int, int>> party = {}) {
  nlohmann::json a = {{"name", "MAVREN"}, {"details", details}};
  if (state) a["state"] = *state;
  a["timestamps"] = {{"start", start.value_or(-1)}};
  if (party) a["party"] = {{"size", {party->first, party->second}}};
  a["assets"] = {{"large_image", "logo"}, {"large_text", "MAVREN"}};
  a["buttons"] = nlohmann::json::array({{{"label", "Visit MAVREN"}, {"url", kSite}}});
  return a;
}

// Compares an activity with the expected one; a start of -1 stands for the
// presence start time.
void expect_activity(const nlohmann::json& actual, nlohmann::json expected) {
  if (expected["timestamps"]["start"] == -1) {
    ASSERT_TRUE(actual.contains("timestamps"));
    expected["timestamps"]["start"] = world->start_time;
  }
  EXPECT_EQ(actual, expected);
}

// Checks the message around an activity: the command, our pid, a fresh nonce.
void expect_set_activity_message(const DiscordEvent& e) {
  ASSERT_TRUE(e.json);
  const auto& j = *e.json;
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j.value("cmd", ""), "SET_ACTIVITY");
  ASSERT_TRUE(j.contains("args"));
  EXPECT_EQ(j["args"].size(), 2u);
  EXPECT_EQ(j["args"].value("pid", 0u), static_cast<unsigned>(::getpid()));
  EXPECT_TRUE(std::regex_match(j.value("nonce", ""), kUuidV4));
}

class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    mavren::PRESENCE_ENABLED = false;
    set_game_confirmed(false);
    mavren::set_presence_request(std::nullopt);
    fake().set_mode(FakeDiscord::Mode::normal);
    if (!fake().running()) fake().start();
    ASSERT_TRUE(fake().wait_no_connections(10s));
    fake().clear_events();
    mavren::ServiceConfig config;
    config.discord_app_id = kAppId;
    config.site_url = kSite;
    const long long start_time = world->start_time = framework::clock()->unix_seconds();
    auto started = platform::start_thread("test-presence", [config, start_time](std::stop_token stop) {
      mavren::run_presence_loop(config, start_time, stop);
    });
    ASSERT_TRUE(started);
    thread_ = std::move(*started);
    settle();  // switched off: the thread waits for the switch
    EXPECT_TRUE(fake().events().empty());
  }
  void TearDown() override {
    mavren::PRESENCE_ENABLED = false;
    thread_.request_stop();
    thread_.join();
    // The thread said goodbye on its way out.
    EXPECT_TRUE(fake().wait_no_connections(10s));
  }

  TimePoint enable() {
    mavren::PRESENCE_ENABLED = true;
    return now();
  }

  std::jthread thread_;
};

TEST_F(Presence, HandshakeThenDefaultActivity) {
  const auto enabled = enable();
  auto acts = wait_activities(1);
  ASSERT_EQ(acts.size(), 1u);
  settle();

  const auto events = fake().events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::connected);
  EXPECT_EQ(events[0].at, enabled);  // the switch wakes the idle thread at once
  EXPECT_EQ(events[1].kind, Kind::frame);
  EXPECT_EQ(events[1].opcode, 0u);
  EXPECT_EQ(events[1].json, (nlohmann::json{{"v", 1}, {"client_id", kAppId}}));
  EXPECT_EQ(events[2].kind, Kind::frame);
  EXPECT_EQ(events[2].opcode, 1u);
  expect_set_activity_message(acts[0]);
  expect_activity(activity_of(acts[0]), expected_activity("In the launcher", "Closed beta"));
}

TEST_F(Presence, RequestsAreCleanedIntoTheActivity) {
  enable();
  ASSERT_EQ(wait_activities(1).size(), 1u);
  settle();

  // Each step differs from the stored value before it, so each causes one send.
  struct Step {
    const char* name;
    std::function<std::optional<mavren::PresenceRequest>(long long)> request;
    std::function<nlohmann::json(long long)> expected;
  };
  const std::string spaces_letters = std::string(10, ' ') + std::string(70, 'q');
  const Step steps[] = {
      {"tab removed, party and since kept",
       [](long long t) {
         return mavren::PresenceRequest{"Ranked\tMatch", "Mirage", 2, 5, t - 100};
       },
       [](long long t) {
         return expected_activity("RankedMatch", "Mirage", t - 100, std::pair{2, 5});
       }},
      {"10 spaces and 70 letters, party size 0",
       [&](long long) {
         return mavren::PresenceRequest{spaces_letters, {}, 0, 5, {}};
       },
       [](long long) { return expected_activity(std::string(54, 'q'), {}); }},
      {"state of one character, size above max, since too old",
       [](long long t) {
         return mavren::PresenceRequest{"Ranked", "  q  ", 6, 5, t - 22000};
       },
       [](long long) { return expected_activity("Ranked", {}); }},
      {"max 11, since too far ahead",
       [](long long t) {
         return mavren::PresenceRequest{"Ranked", "Dust II", 3, 11, t + 600};
       },
       [](long long) { return expected_activity("Ranked", "Dust II"); }},
      {"full party of 10, since almost 6 h back",
       [](long long t) {
         return mavren::PresenceRequest{"Ranked", "Dust II", 10, 10, t - 21000};
       },
       [](long long t) {
         return expected_activity("Ranked", "Dust II", t - 21000, std::pair{10, 10});
       }},
      {"details of one character drop the request",
       [](long long t) {
         return mavren::PresenceRequest{"x", "Mirage", 2, 5, t};
       },
       [](long long) { return expected_activity("In the launcher", "Closed beta"); }},
      {"only one party value",
       [](long long) {
         return mavren::PresenceRequest{"Ranked", {}, 3, {}, {}};
       },
       [](long long) { return expected_activity("Ranked", {}); }},
      {"null request", [](long long) { return std::nullopt; },
       [](long long) { return expected_activity("In the launcher", "Closed beta"); }},
  };
  size_t count = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const long long t = framework::clock()->unix_seconds();
    const auto changed = now();
    mavren::set_presence_request(step.request(t));
    auto acts = wait_activities(++count);
    ASSERT_EQ(acts.size(), count);
    EXPECT_EQ(acts.back().at, changed);  // at once: the request wakes the thread
    settle();
    expect_set_activity_message(acts.back());
    expect_activity(activity_of(acts.back()), step.expected(t));
  }
}

TEST_F(Presence, EqualRequestSendsNothingAndActivityRepeatsEveryMinute) {
  enable();
  ASSERT_EQ(wait_activities(1).size(), 1u);
  settle();
  const long long t = framework::clock()->unix_seconds();
  mavren::set_presence_request(mavren::PresenceRequest{"In a match", "Mirage", 2, 5, t - 60});
  ASSERT_EQ(wait_activities(2).size(), 2u);
  settle();

  // Equal once cleaned: nothing to send.
  const auto generation = mavren::PRESENCE_GENERATION.load();
  mavren::set_presence_request(mavren::PresenceRequest{"In a match", "Mirage", 2, 5, t - 60});
  mavren::set_presence_request(
      mavren::PresenceRequest{" In a match\t", "\x01Mirage\xE3\x80\x80", 2, 5, t - 60});
  EXPECT_EQ(mavren::PRESENCE_GENERATION.load(), generation);
  settle();
  EXPECT_EQ(activities().size(), 2u);

  // The next two sends are the once-a-minute repeats, unchanged but for the
  // nonce, 60 s apart to the millisecond.
  advance(59s);
  EXPECT_EQ(activities().size(), 2u);
  advance(1s);
  ASSERT_EQ(wait_activities(3).size(), 3u);
  settle();
  advance(60s);
  auto acts = wait_activities(4);
  ASSERT_EQ(acts.size(), 4u);
  std::set<std::string> nonces;
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    expect_set_activity_message(acts[i]);
    expect_activity(activity_of(acts[i]), expected_activity("In a match", "Mirage", t - 60, std::pair{2, 5}));
    nonces.insert(acts[i].json->value("nonce", ""));
  }
  EXPECT_EQ(nonces.size(), 3u);
  for (size_t i = 2; i < 4; ++i) EXPECT_EQ(acts[i].at - acts[i - 1].at, 60s) << i;
  // All on one connection.
  for (const auto& a : acts) EXPECT_EQ(a.connection, acts[0].connection);
}

TEST_F(Presence, ConfirmedGameChangesTheDefaultActivity) {
  enable();
  ASSERT_EQ(wait_activities(1).size(), 1u);
  settle();

  // The game state is looked at once a second.
  auto changed = now();
  set_game_confirmed(true);
  advance(1s);
  auto acts = wait_activities(2);
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[1].at - changed, 1s);
  expect_activity(activity_of(acts[1]), expected_activity("Playing CS:GO", {}));
  EXPECT_FALSE(activity_of(acts[1]).contains("state"));
  settle();

  // A stored request wins over the game state, and a flip of the game state
  // still sends it again.
  mavren::set_presence_request(mavren::PresenceRequest{"Queueing", "Premier", {}, {}, {}});
  acts = wait_activities(3);
  ASSERT_EQ(acts.size(), 3u);
  expect_activity(activity_of(acts[2]), expected_activity("Queueing", "Premier"));
  settle();

  changed = now();
  set_game_confirmed(false);
  advance(1s);
  acts = wait_activities(4);
  ASSERT_EQ(acts.size(), 4u);
  EXPECT_EQ(acts[3].at - changed, 1s);
  expect_activity(activity_of(acts[3]), expected_activity("Queueing", "Premier"));
}

TEST_F(Presence, SwitchingOffClearsAndCloses) {
  enable();
  ASSERT_EQ(wait_activities(1).size(), 1u);
  settle();
  mavren::set_presence_request(mavren::PresenceRequest{"Ranked", "Nuke", {}, {}, {}});
  ASSERT_EQ(wait_activities(2).size(), 2u);
  settle();

  const auto off = now();
  mavren::PRESENCE_ENABLED = false;
  ASSERT_TRUE(
      fake().wait_until([](auto& ev) { return !ev.empty() && ev.back().kind == Kind::disconnected; }, 10s));
  settle();
  auto events = fake().events();
  ASSERT_GE(events.size(), 3u);
  const auto& clear = events[events.size() - 3];
  const auto& close = events[events.size() - 2];
  const auto& gone = events.back();
  EXPECT_EQ(clear.opcode, 1u);
  expect_set_activity_message(clear);
  EXPECT_TRUE(activity_of(clear).is_null());
  EXPECT_EQ(close.kind, Kind::frame);
  EXPECT_EQ(close.opcode, 2u);
  EXPECT_EQ(close.payload, "{}");
  EXPECT_EQ(gone.at, off);  // at once

  // Off stays off: no connection while the switch is clear.
  advance(40s);
  EXPECT_EQ(fake().events().size(), events.size());

  // On again: connects at once (no 30 s pause) and shows the kept request.
  const auto on = enable();
  auto acts = wait_activities(4);
  ASSERT_EQ(acts.size(), 4u);  // two before, the clear, and this one
  EXPECT_NE(acts[3].connection, acts[1].connection);
  EXPECT_EQ(acts[3].at, on);
  expect_activity(activity_of(acts[3]), expected_activity("Ranked", "Nuke"));
}

TEST_F(Presence, ReconnectsThirtySecondsAfterDiscordRestarts) {
  enable();
  ASSERT_EQ(wait_activities(1).size(), 1u);
  settle();

  const auto killed = now();
  fake().kill();
  fake().start();
  // A new request makes the thread write at once and find the connection gone.
  mavren::set_presence_request(mavren::PresenceRequest{"Back again", {}, {}, {}, {}});
  settle();
  const auto connections = [] {
    const auto ev = fake().events();
    return std::count_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == Kind::connected; });
  };
  EXPECT_EQ(connections(), 1);
  advance(29s);
  EXPECT_EQ(connections(), 1);
  advance(1s);
  ASSERT_TRUE(
      fake().wait_until([](auto& ev) { return testsupport::set_activity_frames(ev).size() >= 2; }, 10s));
  const auto events = fake().events();
  ASSERT_EQ(events[0].kind, Kind::connected);
  const int first = events[0].connection;
  const auto reconnect = std::find_if(events.begin(), events.end(), [&](auto& e) {
    return e.kind == Kind::connected && e.connection != first;
  });
  ASSERT_NE(reconnect, events.end());
  EXPECT_EQ(reconnect->at - killed, 30s);
  const auto acts = activities();
  EXPECT_EQ(acts.back().connection, reconnect->connection);
  expect_activity(activity_of(acts.back()), expected_activity("Back again", {}));
}

TEST_F(Presence, DiscordStartedLaterIsFoundAtTheNextAttempt) {
  fake().kill();
  const auto on = enable();
  settle();  // the first attempt found nobody and the thread pauses
  fake().start();
  advance(29s);
  EXPECT_TRUE(fake().events().empty());
  advance(1s);
  auto acts = wait_activities(1);
  ASSERT_EQ(acts.size(), 1u);
  const auto events = fake().events();
  ASSERT_EQ(events[0].kind, Kind::connected);
  EXPECT_EQ(events[0].at - on, 30s);
  expect_activity(activity_of(acts[0]), expected_activity("In the launcher", "Closed beta"));
}

TEST_F(Presence, PeerThatNeverAnswersTheHandshakeCountsAsFailed) {
  fake().set_mode(FakeDiscord::Mode::never_answer_handshake);
  const auto real_start = std::chrono::steady_clock::now();
  enable();
  // The client gives up after its 5 s (real) time-out and hangs up.
  ASSERT_TRUE(fake().wait_until(
      [](auto& ev) {
        return std::any_of(ev.begin(), ev.end(), [](auto& e) { return e.kind == Kind::disconnected; });
      },
      15s));
  EXPECT_GE(std::chrono::steady_clock::now() - real_start, 4500ms);
  fake().set_mode(FakeDiscord::Mode::normal);
  settle();
  auto events = fake().events();
  ASSERT_EQ(events.size(), 3u);  // connected, handshake, disconnected: no activity
  EXPECT_EQ(events[1].opcode, 0u);

  // Then the usual pause, and a working connection.
  advance(29s);
  EXPECT_EQ(fake().events().size(), 3u);
  advance(1s);
  auto acts = wait_activities(1);
  ASSERT_EQ(acts.size(), 1u);
  events = fake().events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[3].kind, Kind::connected);
  EXPECT_EQ(acts[0].connection, events[3].connection);
  EXPECT_EQ(events[3].at - events[2].at, 30s);
}

}  // namespace
