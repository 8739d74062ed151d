// The Discord IPC client against the fake Discord endpoint over real Unix
// sockets.
#include "presence/discord_ipc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "support/fake_discord.h"
#include "support/other_user.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace {

using testsupport::DiscordEvent;
using testsupport::FakeDiscord;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

// Lower-case hex only. The third group must start with 4, the version, and the fourth with 8, 9, a
// or b, the variant, so a random string of the right length does not pass for a version 4 UUID.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A fake Discord listening in a fresh folder.
struct DiscordPeer {
  DiscordPeer() : fake(dir.path() / "discord-ipc-0") {}
  // Goes straight to this fake's socket with connect_at, so these tests do not depend on the
  // environment variables that steer the search.
  util::Result<mavren::DiscordIpcClient> connect(
      const std::string& app_id = "1",
      std::chrono::milliseconds timeout = mavren::DiscordIpcClient::IO_TIMEOUT) {
    return mavren::DiscordIpcClient::connect_at(fake.path().string(), app_id, timeout);
  }
  // Must stay declared before fake: members are built in this order and the constructor takes the
  // socket path from dir. Destruction runs in reverse, so the fake goes before its folder.
  testsupport::TempDir dir;
  FakeDiscord fake;
};

// Leaves out connected and disconnected events: a client that only shakes hands and closes counts
// as 2, whatever else was recorded.
size_t frame_count(const std::vector<DiscordEvent>& ev) {
  size_t n = 0;
  for (auto& e : ev) n += e.kind == DiscordEvent::Kind::frame;
  return n;
}

bool has_disconnect(const std::vector<DiscordEvent>& ev) {
  for (auto& e : ev)
    if (e.kind == DiscordEvent::Kind::disconnected) return true;
  return false;
}

TEST(DiscordIpc, FramesOfAWholeConnection) {
  DiscordPeer peer;
  auto& fake = peer.fake;
  fake.start();

  auto client = peer.connect("987654321");
  ASSERT_TRUE(client) << client.error().message;
  nlohmann::ordered_json activity = {{"name", "MAVREN"}, {"details", "In the launcher"}};
  ASSERT_TRUE(client->set_activity(activity, 4242));
  // The same activity again on purpose: the client must send every call, not drop repeats, and
  // give each its own nonce.
  ASSERT_TRUE(client->set_activity(activity, 4242));
  ASSERT_TRUE(client->clear_activity(4242));
  client->close();
  EXPECT_FALSE(client->is_open());
  // The fake records what it receives a little after the client writes. Once it has seen the
  // disconnect, every earlier frame is in the list and the exact count below holds.
  ASSERT_TRUE(fake.wait_until(has_disconnect, 5s));

  const auto frames = fake.frames();
  // Handshake, two activities, the clear and the close frame.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].opcode, 0u);
  // Compared as text, so key order and the lack of spaces count here, unlike in the parsed
  // comparisons below.
  EXPECT_EQ(frames[0].payload, R"({"v":1,"client_id":"987654321"})");

  std::set<std::string> nonces;
  for (size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].opcode, 1u);
    ASSERT_TRUE(frames[i].json);
    const auto& j = *frames[i].json;
    // Frames 1 and 2 carry the activity. Frame 3 is the clear, which is the same command with a
    // null activity. Converting to plain json makes the comparison ignore key order.
    const nlohmann::json expected_activity = i < 3 ? nlohmann::json(activity) : nlohmann::json(nullptr);
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(j.at("cmd"), "SET_ACTIVITY");
    EXPECT_EQ(j.at("args"), (nlohmann::json{{"pid", 4242}, {"activity", expected_activity}}));
    ASSERT_TRUE(j.at("nonce").is_string());
    EXPECT_TRUE(std::regex_match(j.at("nonce").get<std::string>(), kUuidV4));
    nonces.insert(j.at("nonce").get<std::string>());
  }
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(frames[4].opcode, 2u);
  EXPECT_EQ(frames[4].payload, "{}");
}

TEST(DiscordIpc, HandshakeFailures) {
  struct Case {
    const char* name;
    FakeDiscord::Mode mode;
  };
  const Case cases[] = {
      {"never answers", FakeDiscord::Mode::never_answer_handshake},
      {"answer is not JSON", FakeDiscord::Mode::answer_not_json},
      {"answer is a close frame", FakeDiscord::Mode::refuse_handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscordPeer peer;
    auto& fake = peer.fake;
    fake.set_mode(c.mode);
    fake.start();
    const auto t0 = std::chrono::steady_clock::now();
    auto client = peer.connect("1", 400ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(client);
    // Leaves ample slack over the 400 ms passed in, yet stays under the default socket time-out of
    // 5 s, so a client that ignored its timeout argument would fail here.
    EXPECT_LT(took, 3s);
    if (c.mode == FakeDiscord::Mode::never_answer_handshake) {
      // Only the silent peer has to use up the whole time-out; the other two do answer, so the
      // client may give up sooner.
      EXPECT_GE(took, 400ms);
    }
    // The client leaves: the fake sees the connection end.
    EXPECT_TRUE(fake.wait_until(has_disconnect, 5s));
  }
}

TEST(DiscordIpc, NothingListening) {
  testsupport::TempDir dir;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(mavren::DiscordIpcClient::connect_at((dir.path() / "discord-ipc-0").string(), "1"));
  EXPECT_FALSE(mavren::DiscordIpcClient::connect_at(std::string(200, 'x'), "1"));  // longer than sun_path
  // Both failures must come at once, without waiting out the socket time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(DiscordIpc, WritesFailOncePeerIsGone) {
  DiscordPeer peer;
  auto& fake = peer.fake;
  fake.start();
  auto client = peer.connect();
  ASSERT_TRUE(client);
  // Shows the connection worked before the kill, so the failures below come from the lost peer.
  ASSERT_TRUE(client->set_activity({{"details", "ab"}}, 1));
  fake.kill();
  const auto t0 = std::chrono::steady_clock::now();
  // The very first write after the kill must already report the loss; the presence loop relies on
  // a failed write to notice that Discord went away.
  EXPECT_FALSE(client->set_activity({{"details", "ab"}}, 1));
  EXPECT_FALSE(client->clear_activity(1));
  client->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// Discord answers every command; a client that never read them would fill
// the socket and stall Discord's side (here: replies the fake had to drop).
TEST(DiscordIpc, AnswersAreDrainedSoTheyNeverPileUp) {
  DiscordPeer peer;
  auto& fake = peer.fake;
  fake.start();
  auto client = peer.connect();
  ASSERT_TRUE(client);
  // 2000 messages with 1000 letters each make over 2 MB in one connection, so neither side can
  // lean on socket buffers alone.
  const nlohmann::ordered_json activity = {{"details", std::string(1000, 'a')}};
  constexpr size_t kMessages = 2000;
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(client->set_activity(activity, 1)) << i;
    // Pace the writes so the fake keeps up and its replies reach us.
    if (i % 50 == 49) {
      // The connected event and the handshake come first, then i + 1 activities: at i = 49 that is
      // 2 + 50 = 52, which is i + 3.
      ASSERT_TRUE(fake.wait_until([&](auto& ev) { return ev.size() >= i + 3; }, 5s));
    }
  }
  ASSERT_TRUE(fake.wait_until([&](auto& ev) { return ev.size() >= kMessages + 2; }, 10s));
  EXPECT_EQ(fake.dropped_replies(), 0);
}

TEST(DiscordIpc, CandidatePathsAndSearchOrder) {
  testsupport::TempDir dir;
  const auto runtime = dir.path() / "run";
  const auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(tmp);
  // The trailing slash is deliberate: the paths expected below have a single slash, so the client
  // must not double it.
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string() + "/");
  ScopedEnv tmpdir("TMPDIR", tmp.string());

  const auto paths = mavren::discord_ipc_candidate_paths();
  // Five folders with ten socket numbers each, one folder after the other: index 13 is
  // discord-ipc-3 in $TMPDIR.
  ASSERT_EQ(paths.size(), 50u);
  for (int i = 0; i < 10; ++i) {
    const std::string name = "discord-ipc-" + std::to_string(i);
    const auto at = static_cast<size_t>(i);
    EXPECT_EQ(paths[at], (runtime / name).string());
    EXPECT_EQ(paths[10 + at], (tmp / name).string());
    // The literal /tmp is searched even when $TMPDIR names another folder.
    EXPECT_EQ(paths[20 + at], "/tmp/" + name);
    EXPECT_EQ(paths[30 + at], (runtime / "app" / "com.discordapp.Discord" / name).string());
    EXPECT_EQ(paths[40 + at], (runtime / "snap.discord" / name).string());
  }

  // Only $TMPDIR has an endpoint: it is found there.
  FakeDiscord in_tmp(tmp / "discord-ipc-0");
  in_tmp.start();
  {
    auto client = mavren::DiscordIpcClient::connect("5");
    ASSERT_TRUE(client);
    client->close();
  }
  // Handshake and close.
  EXPECT_TRUE(in_tmp.wait_until([](auto& ev) { return frame_count(ev) == 2; }, 5s));

  // An endpoint in $XDG_RUNTIME_DIR, even a higher-numbered one, comes first.
  FakeDiscord in_runtime(runtime / "discord-ipc-7");
  // The first fake is still listening, so both can be reached: number 7 here is candidate 7, while
  // number 0 in $TMPDIR is candidate 10.
  in_runtime.start();
  {
    auto client = mavren::DiscordIpcClient::connect("5");
    ASSERT_TRUE(client);
    client->close();
  }
  EXPECT_TRUE(in_runtime.wait_until([](auto& ev) { return frame_count(ev) == 2; }, 5s));
  // Still the two frames of the first connection: the second search stopped before reaching this
  // endpoint.
  EXPECT_EQ(in_tmp.frames().size(), 2u);
}

// The Flatpak and Snap packages of Discord listen inside their sandbox's
// runtime folder; each is found when nothing listens in the plain places.
TEST(DiscordIpc, SandboxedClientsAreFound) {
  struct Case {
    const char* name;
    std::filesystem::path relative;
  };
  const Case cases[] = {
      {"flatpak", std::filesystem::path("app") / "com.discordapp.Discord" / "discord-ipc-0"},
      {"snap", std::filesystem::path("snap.discord") / "discord-ipc-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto runtime = dir.path() / "run";
    const auto socket = runtime / c.relative;
    std::filesystem::create_directories(socket.parent_path());
    std::filesystem::create_directories(dir.path() / "tmp");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    // An empty folder, so candidates 10 to 19 find nothing and the search goes on to the sandbox
    // folders, from 30 for Flatpak and 40 for Snap.
    ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());

    FakeDiscord fake(socket);
    fake.start();
    auto client = mavren::DiscordIpcClient::connect("5");
    ASSERT_TRUE(client) << client.error().message;
    client->close();
    EXPECT_TRUE(fake.wait_until([](auto& ev) { return frame_count(ev) == 2; }, 5s));
  }
}

// A socket of another user comes first in the search: it is passed over (by
// its file's owner, or by the listener's credentials when the file is ours),
// gets neither the handshake nor the activity, and our own Discord behind it
// is found.
TEST(DiscordIpc, AnotherUsersSocketIsSkipped) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  // Each round defeats one of the two checks: in the first the file's owner gives the socket away,
  // in the second only the listener's credentials can.
  for (const bool chowned : {false, true}) {
    SCOPED_TRACE(chowned ? "socket file handed to us, listener theirs" : "socket file theirs");
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto runtime = dir.path() / "run";
    const auto shared = dir.path() / "tmp";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    // Left empty, so the search moves on to the shared folder, where the foreign socket is
    // candidate 10 and ours 11.
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.string());
    ScopedEnv tmpdir("TMPDIR", shared.string());
    const std::string theirs = (shared / "discord-ipc-0").string();
    auto listener = other.listen_at(theirs);
    ASSERT_TRUE(listener.ready()) << "no foreign listener";
    if (chowned) {
      // Changes the owner of the file alone; the process listening behind it still runs as the
      // other user.
      ASSERT_EQ(::lchown(theirs.c_str(), ::geteuid(), ::getegid()), 0);
    }

    FakeDiscord ours(shared / "discord-ipc-1");
    ours.start();
    {
      auto client = mavren::DiscordIpcClient::connect("5", 2s);
      ASSERT_TRUE(client) << client.error().message;
      client->close();
    }
    EXPECT_TRUE(ours.wait_until([](auto& ev) { return frame_count(ev) == 2; }, 5s));
    // Checked after our own session is complete, so it covers the whole search: merely finding the
    // right Discord is not enough if the handshake leaked on the way.
    EXPECT_EQ(listener.end(), 0) << "the other user's socket received bytes";
  }
}

}  // namespace
