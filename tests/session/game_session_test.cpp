// The game's session file: its exact bytes, the character tests that keep a
// token or Steam id from writing one, the token handed on regardless, and
// the refresh wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "session/session.h"
#include "support/other_user.h"
#include "support/paths.h"
#include "support/steam_folder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

mavren::ServiceConfig config() {
  mavren::ServiceConfig c;
  c.api_url = "https://api.mavren.example";
  return c;
}

TEST(SessionFile, ExactBytes) {
  EXPECT_EQ(session::session_file_text(config(), {"eyJ.a-b_c/d:e", 3600, "76561198000000001"}),
            "\"mavren_session\"\n{\n\t\"api_url\" \"https://api.mavren.example\"\n"
            "\t\"auth_value\" \"Bearer eyJ.a-b_c/d:e\"\n\t\"steam_id\" \"76561198000000001\"\n}\n");
  // An empty Steam id passes its test.
  EXPECT_EQ(session::session_file_text(config(), {"t", 1, ""}),
            "\"mavren_session\"\n{\n\t\"api_url\" \"https://api.mavren.example\"\n"
            "\t\"auth_value\" \"Bearer t\"\n\t\"steam_id\" \"\"\n}\n");
  struct Refused {
    std::string token, steam64;
  };
  for (const auto& r :
       {Refused{"", "1"}, Refused{"a+b", "1"}, Refused{"a=", "1"}, Refused{"a b", "1"}, Refused{"a\"b", "1"},
        Refused{"a\\b", "1"}, Refused{"a\nb", "1"}, Refused{"\xc3\xa9", "1"}, Refused{"t", "7656a"},
        Refused{"t", "1 "}, Refused{"t", "\"1\""}}) {
    SCOPED_TRACE(r.token + "|" + r.steam64);
    EXPECT_FALSE(session::session_file_text(config(), {r.token, 1, r.steam64}));
  }
}

TEST(SessionFile, WrittenOnlyIntoAnExistingFolderAndTheTokenHandedOnAlways) {
  testsupport::TempDir game;
  const auto file = game.path() / "csgo_gc" / "mavren_session.txt";
  // No csgo_gc: nothing written, nothing created; the token still goes to the monitor.
  session::write_session_file(config(), game.path(), {"tok-1", 3600, "7"});
  EXPECT_FALSE(fs::exists(game.path() / "csgo_gc"));
  EXPECT_EQ(session::current_game_token(), "tok-1");

  fs::create_directory(game.path() / "csgo_gc");
  session::write_session_file(config(), game.path(), {"tok-2", 3600, "7"});
  EXPECT_EQ(testsupport::read_whole_file(file), *session::session_file_text(config(), {"tok-2", 3600, "7"}));
  // A token that fails its test leaves the file as it was.
  session::write_session_file(config(), game.path(), {"tok+3", 3600, "7"});
  EXPECT_EQ(session::current_game_token(), "tok+3");
  EXPECT_EQ(testsupport::read_whole_file(file), *session::session_file_text(config(), {"tok-2", 3600, "7"}));
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(game.path() / "csgo_gc")) ++entries;
  EXPECT_EQ(entries, 1u);
  session::set_current_game_token(std::nullopt);
  EXPECT_FALSE(session::current_game_token());
}

// Writes killed mid-write leave temporaries holding the token: the next write
// removes every one of them, whatever their age, and touches nothing else;
// its own temporary, and so the file, is for its owner alone.
TEST(SessionFile, AWriteSweepsTheTemporariesOfKilledWritesAndIsPrivate) {
  testsupport::TempDir game;
  const auto folder = game.path() / "csgo_gc";
  fs::create_directory(folder);
  const std::vector<std::string> stale = {".mavren_session.txt.tmp-0123456789abcdef",
                                          ".mavren_session.txt.tmp-fedcba9876543210"};
  const std::vector<std::string> kept = {".mavren_session.txt.tmp-0123456789ABCDEF",
                                         ".mavren_session.txt.tmp-0123", ".config.txt.tmp-0123456789abcdef",
                                         "mavren_session.txt.tmp-0123456789abcdef"};
  for (const auto& name : stale) std::ofstream(folder / name) << "auth_value Bearer old";
  for (const auto& name : kept) std::ofstream(folder / name) << "x";
  fs::last_write_time(folder / stale[1], fs::file_time_type::clock::now() - 24h * 30);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  session::write_session_file(config(), game.path(), {"tok-1", 3600, "7"});
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert("mavren_session.txt");
  EXPECT_EQ(names, want);
  EXPECT_EQ(fs::status(folder / "mavren_session.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  session::set_current_game_token(std::nullopt);
}

// The file holds the player's bearer token: no other account of the machine
// may read it, even in a game folder every user may enter, and a file an
// older launcher left readable becomes private when it is written again.
TEST(SessionFile, OnlyThePlayerCanReadIt) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  testsupport::TempDir game;
  const auto file = game.path() / "csgo_gc" / "mavren_session.txt";
  fs::create_directory(game.path() / "csgo_gc");
  for (const auto& folder : {game.path(), game.path() / "csgo_gc"}) ::chmod(folder.c_str(), 0755);
  testsupport::write_file(file, "old\n");
  ::chmod(file.c_str(), 0644);
  const mode_t old_mask = ::umask(022);
  session::write_session_file(config(), game.path(), {"tok-1", 3600, "7"});
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(testsupport::read_whole_file(file), *session::session_file_text(config(), {"tok-1", 3600, "7"}));
  const std::string path = file.string();
  EXPECT_EQ(other.run([&] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    return fd < 0 && errno == EACCES ? 0 : 1;
  }),
            0)
      << "another user could open the session file";
  session::set_current_game_token(std::nullopt);
}

TEST(SessionRefresh, HalfTheLifetimeToTheHalfSecondAtLeast15s) {
  const std::pair<uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 15s},
      {29, 15s},
      {30, 15s},
      {31, 15500ms},
      {32, 16s},
      {3600, 1800s},
      {3601, 1800500ms},
      // Clamped to a day: a lifetime past it cannot overflow the clock.
      {172800, 86400s},
      {UINT64_MAX, 86400s},
  };
  for (const auto& [expires_in, wait] : cases)
    EXPECT_EQ(session::refresh_wait(expires_in), wait) << expires_in;
}

}  // namespace
