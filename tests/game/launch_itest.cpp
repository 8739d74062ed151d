// The game start with the real test game in a generated Steam folder, inside
// the headless launcher: the checks and their order, the command line,
// folder, environment and events the game gets, the watcher's report and
// end, the stop event, concurrent starts, a failed process creation, the
// hand-over to a running game and the end of the game on request.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdlib>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "game/game.h"
#include "session/session.h"
#include "support/eventually.h"
#include "support/game_install.h"
#include "support/headless_launcher.h"
#include "support/other_user.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_game.h"
#include "util/json.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The same id serves as the expected account and as the session's account, so a plain launch()
// agrees on both sides and a test changes just the side it wants to differ.
const std::string kId = kTestSteamId;

// The order of the members matters: launcher_ comes first because install_ needs its registry
// folder, and record_ needs the scratch folder of install_. They are destroyed in reverse, so the
// environment variables are given up before the folders they point into.
class Launch : public ::testing::Test {
 protected:
  // The main window listens before a test can start a game, so no heartbeat is sent ahead of its
  // listener. The address set here is the one the game must later show as MAVREN_API_URL.
  Launch() {
    config_.api_url = "http://127.0.0.1:9";
    EXPECT_TRUE(launcher_.be().listen("main", "launcher-heartbeat").ok);
  }
  // This body runs while the members still exist, so a game left waiting by a failed assertion
  // ends before its scratch folder goes. GAME_RUNNING is shared by the whole process: left raised,
  // it would make the next test's start fail with "MAVREN is already running".
  ~Launch() override {
    game::kill_running_game();
    EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  }

  // Call this before launch(), because the game takes over the environment as it stands when its
  // process is created. The member keeps the variable set after this function returns, until the
  // fixture ends.
  void script(const std::string& text) { script_ = std::make_unique<ScopedEnv>(kTestGameScriptVar, text); }
  fs::path scratch(const std::string& name) const { return install_.scratch() / name; }
  // The temporary stream is closed at the end of the statement, so the file is there on return. A
  // script's wait-file step goes on once it sees it, which lets a test hold the game at a chosen
  // point.
  void touch(const std::string& name) const { std::ofstream(scratch(name).string()) << "go"; }
  // Empty as long as the game with this process id has no readable record. The name matches the
  // pattern in record_, where %p becomes the process id.
  std::optional<GameRecord> record(uint32_t pid) const {
    return read_game_record(scratch("record-" + std::to_string(pid) + ".json"));
  }
  // The lambda keeps what it read last, so the record that ended the wait is the one returned. If
  // none appears in time the expectation fails and an empty record comes back, which lets the
  // caller's comparisons fail without reading an empty optional.
  GameRecord wait_record(uint32_t pid) const {
    std::optional<GameRecord> r;
    EXPECT_TRUE(eventually([&] { return (r = record(pid)).has_value(); }));
    return r.value_or(GameRecord{});
  }
  // A whole record (the game writes a temporary first and moves it in).
  static bool is_record(const fs::path& p) {
    const auto name = p.filename().string();
    return name.starts_with("record-") && name.ends_with(".json");
  }
  // Counts the processes that got as far as writing a record, not the games running now. A
  // hand-over process writes one too, so a game that was joined once gives 2.
  size_t records() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(install_.scratch())) n += is_record(e.path());
    return n;
  }
  // Passing std::nullopt as `expected` means a start without an expected account. Leaving the
  // argument out means kId, so the two are not the same.
  game::LaunchOutcome<game::LaunchedGame> launch(std::vector<std::string> args = {},
                                                 std::optional<std::string> address = std::nullopt,
                                                 std::optional<std::string> expected = kId) {
    return game::launch_game(config_, expected, args, session_, address);
  }
  // Whole lines, time stamp included: `line` may begin with the space before its level.
  size_t log_count(const std::string& line) const {
    // The log is fetched anew at each call, so wait_log can poll this count while the watcher is
    // still writing.
    std::istringstream in(launcher_.log_text());
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.ends_with(line);
    return n;
  }
  bool wait_log(const std::string& line) const {
    return eventually([&] { return log_count(line) > 0; });
  }
  // The payload is compared as compact JSON text, so an extra key makes it differ just as a wrong
  // value does.
  bool wait_heartbeat(const std::string& payload) {
    return launcher_.be()
        .wait_event("main", "launcher-heartbeat",
                    [&](const util::Json& p) { return util::to_compact_json(p) == payload; })
        .has_value();
  }
  // Counts what has arrived up to now and does not wait. To show that nothing more follows, a test
  // first waits for the heartbeat it expects, then pauses, then counts.
  size_t heartbeats(const std::string& payload) {
    size_t n = 0;
    for (const auto& e : launcher_.be().events("main"))
      if (e.event == "launcher-heartbeat" && util::to_compact_json(e.payload) == payload) ++n;
    return n;
  }
  // With the error code, a folder that does not exist yet gives an empty list and no exception, so
  // "no event files" also holds before the first start has created it.
  std::vector<fs::path> event_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(launcher_.home() / "run" / "mavren-events", ec))
      out.push_back(e.path());
    return out;
  }

  HeadlessLauncher launcher_;
  TestGameInstall install_{launcher_.registry_dir()};
  ScopedEnv record_{kTestGameRecordVar, (install_.scratch() / "record-%p.json").string()};
  // Not one of the launcher's own settings: it shows that the game gets the launcher's whole
  // environment and not just the variables added for it.
  ScopedEnv inherited_{"MAVREN_TEST_INHERITED", "from the launcher"};
  std::unique_ptr<ScopedEnv> script_;
  mavren::ServiceConfig config_;
  // The token must reach the game as "Bearer game-tok". The checks test changes the account of
  // this session from case to case.
  session::GameSession session_{"game-tok", 3600, kId};
};

// The cases with a malformed or foreign id mostly put the same id into the expected account and
// the session, so the refusal comes from the check under test and not from a difference between
// those two. "7656119800000000a" has 17 characters, so its length alone does not give it away.
TEST_F(Launch, TheChecksInOrderLeaveEverythingAlone) {
  using K = game::LaunchErrorKind;
  struct Case {
    const char* name;
    // May be null for a case that needs no change on disk; the loop tests it before the call.
    std::function<void(const TestGameInstall&)> change;  // after the install, before the start
    std::optional<std::string> expected = kId;
    std::string session_id = kId;
    std::optional<std::string> address;
    K kind;
  };
  const auto registry = launcher_.registry_dir();
  const Case cases[] = {
      {"no Steam",
       [&](const TestGameInstall&) { write_registry(registry, {}); },
       kId,
       kId,
       {},
       K::SteamNotFound},
      {"no game", [](const TestGameInstall& g) { fs::remove(g.exe()); }, kId, kId, {}, K::GameNotFound},
      {"no game-coordinator files",
       [](const TestGameInstall& g) { fs::remove_all(g.folder() / "csgo_gc"); },
       kId,
       kId,
       {},
       K::GameFilesMissing},
      {"no expected id", nullptr, std::nullopt, kId, {}, K::NoActiveAccount},
      {"16 digits", nullptr, "7656119800000000", "7656119800000000", {}, K::NoActiveAccount},
      {"20 digits", nullptr, "76561198000000000001", "76561198000000000001", {}, K::NoActiveAccount},
      {"a letter", nullptr, "7656119800000000a", "7656119800000000a", {}, K::NoActiveAccount},
      {"no active account",
       [](const TestGameInstall& g) { fs::remove(g.steam().steam_dir() / "config" / "loginusers.vdf"); },
       kId,
       kId,
       {},
       K::NoActiveAccount},
      {"another active account", nullptr, "76561198000000002", "76561198000000002", {}, K::AccountMismatch},
      {"a session of another account", nullptr, kId, "76561198000000002", {}, K::AccountMismatch},
      {"a bad address", nullptr, kId, kId, "a_b:1", K::InvalidServerAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new install behind the same registry folder, so what an earlier case
    // removed is there again and one thing at a time is wrong.
    TestGameInstall fresh(registry);  // the records still go to the fixture's scratch folder
    if (c.change) c.change(fresh);
    session_.steam64 = c.session_id;
    auto r = launch({}, c.address, c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // A refused start must leave neither the claim nor an event file behind, or the next start
    // would meet the remains of this one.
    EXPECT_FALSE(game::GAME_RUNNING.load());
    EXPECT_TRUE(event_files().empty());
  }
  session_.steam64 = kId;
  // That something does not happen cannot be polled for, so the test gives a process started by
  // mistake some time to write its record.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(records(), 0u);  // no game was started

  // A start while one runs: the first check, the flag untouched.
  game::GAME_RUNNING.store(true);
  auto r = launch();
  EXPECT_EQ(r.error().display(), "MAVREN is already running");
  EXPECT_TRUE(game::GAME_RUNNING.load());
  game::GAME_RUNNING.store(false);
}

// A game folder another account can change is not the player's game: the
// start refuses with the search's sentence and nothing of the folder runs.
TEST_F(Launch, AGameFolderAnotherUserCanChangeIsNeverStarted) {
  // Giving a file to another account needs special rights, so the test is skipped where they are
  // missing.
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why_not();
  script("exit 0");
  for (const fs::path& item : {install_.folder(), install_.exe(), install_.folder() / "csgo_gc"}) {
    SCOPED_TRACE(item.string());
    // The owner is noted here and put back at the end of the round. Each round thus has one
    // foreign item, and the start after the loop finds all three as they were.
    struct stat before {};
    ASSERT_EQ(::stat(item.c_str(), &before), 0);
    ASSERT_EQ(::chown(item.c_str(), other.uid(), other.gid()), 0);
    auto r = launch();
    ASSERT_FALSE(r);
    // The same sentence as for a missing game: the search passes such a folder over and does not
    // name the owner as the reason.
    EXPECT_EQ(r.error().display(), "The MAVREN game files could not be found");
    EXPECT_FALSE(game::GAME_RUNNING.load());
    ASSERT_EQ(::chown(item.c_str(), before.st_uid, before.st_gid), 0);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(records(), 0u);  // nothing of theirs ran
  // The counter-check: with the owners restored the same folder starts, so the refusals above came
  // from ownership alone.
  ASSERT_TRUE(launch());     // the same folder, the player's again
  EXPECT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000000"));
}

TEST_F(Launch, TheGameGetsItsLineFolderEnvironmentAndEvents) {
  // The two wait-file steps split the run into three parts: before the first report, after both
  // reports, and after the end. Without them the checks of the unconfirmed state would race
  // against the game.
  script("wait-file " + scratch("report").string() + ";report;report;wait-file " + scratch("go").string() +
         ";exit 3");
  auto started = launch({"-fullscreen", "+exec", "my cfg"}, "h:+27");
  ASSERT_TRUE(started) << started.error().display();
  // The launch returns before the game has reported anything. The claim and the process id are
  // there already, but the confirmation waits for the report event.
  EXPECT_FALSE(started->started);
  EXPECT_EQ(started->game_folder, install_.folder());
  EXPECT_TRUE(game::GAME_RUNNING.load());
  EXPECT_FALSE(game::is_game_confirmed());
  auto running = game::running_game();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->process_id, started->process_id);
  EXPECT_EQ(running->executable, install_.exe());

  const auto r = wait_record(started->process_id);
  // The order is the fixed options, the default +fps_max 0, the player's own arguments, then
  // +connect. "my cfg" stays one argument despite its space, and the address "h:+27" is passed on
  // as given.
  EXPECT_EQ(r.argv, (std::vector<std::string>{install_.exe().string(), "-steam", "-novid", "+fps_max", "0",
                                              "-fullscreen", "+exec", "my cfg", "+connect", "h:+27"}));
  EXPECT_EQ(r.cwd, install_.folder().string());
  // Nothing but the three standard streams is open in the game, so no file or socket of the
  // launcher is handed down by accident.
  EXPECT_EQ(r.fds, (std::vector<int>{0, 1, 2}));
  auto env = r.env;
  EXPECT_EQ(env["MAVREN_API_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(env["MAVREN_AUTH_VALUE"], "Bearer game-tok");
  EXPECT_EQ(env["MAVREN_STEAM_ID"], kId);
  EXPECT_EQ(env["MAVREN_TEST_INHERITED"], "from the launcher");
  std::smatch report, stop;
  // The 32 hex digits are captured so that both names can be compared: the report and the stop
  // event of one start share the same id and differ in the last part only.
  const std::regex report_name(R"(Local\\MAVREN\.Ormolind\.([0-9a-f]{32})\.Report)");
  const std::regex stop_name(R"(Local\\MAVREN\.Ormolind\.([0-9a-f]{32})\.Stop)");
  ASSERT_TRUE(std::regex_match(env["MAVREN_ORMOLIND_REPORT_EVENT"], report, report_name))
      << env["MAVREN_ORMOLIND_REPORT_EVENT"];
  ASSERT_TRUE(std::regex_match(env["MAVREN_ORMOLIND_STOP_EVENT"], stop, stop_name));
  EXPECT_EQ(report[1].str(), stop[1].str());
  size_t mavren_vars = 0;
  for (const auto& [name, value] : env)
    // Only the launcher's own: the test inherits MAVREN_ settings of the build scripts too.
    mavren_vars += name.starts_with("MAVREN_") && std::getenv(name.c_str()) == nullptr &&
                   !name.starts_with("MAVREN_TEST_GAME_");
  // These are the API address, the authorization value, the Steam id and the two event names.
  // MAVREN_TEST_INHERITED is not counted, since the test's own environment has it. A sixth
  // variable given to the game would fail here.
  EXPECT_EQ(mavren_vars, 5u);
  EXPECT_EQ(event_files().size(), 2u);

  // The first report: one log line and a confirmed heartbeat; the second changes nothing.
  touch("report");
  ASSERT_TRUE(wait_heartbeat(R"({"running":true,"confirmed":true})"));
  EXPECT_TRUE(game::is_game_confirmed());
  // Time for the second report to cause a second line or heartbeat, before the counts below
  // require exactly one of each.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_count(" INFO ORMOLIND sent its first game report"), 1u);
  EXPECT_EQ(heartbeats(R"({"running":true,"confirmed":true})"), 1u);

  // Exit code 3.
  touch("go");
  ASSERT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000003"));
  // The flag is awaited on its own, because seeing the log line does not mean that the flag has
  // fallen already.
  ASSERT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  // The closing heartbeat still says confirmed, although is_game_confirmed() is false once the
  // game has ended. The two must not be taken for the same value.
  EXPECT_TRUE(wait_heartbeat(R"({"running":false,"confirmed":true})"));
  EXPECT_FALSE(game::is_game_confirmed());
  EXPECT_FALSE(game::running_game());
  {
    // The record is shared with other threads and is read under its mutex. The inner block gives
    // the lock back before join_running_game is called below.
    std::lock_guard lock(game::CURRENT_GAME.mutex);
    ASSERT_TRUE(game::CURRENT_GAME.record);  // the record stays
    EXPECT_FALSE(game::CURRENT_GAME.record->running.load());
  }
  EXPECT_TRUE(event_files().empty());
  // The address is valid and the record is still there, yet the join is refused: a record alone
  // does not make a game that can be joined.
  EXPECT_EQ(game::join_running_game("1.2.3.4:27").error().display(), "MAVREN is not running");
  EXPECT_EQ(log_count("WARN the game could not be tied to the launcher"), 0u);
}

TEST_F(Launch, TheStopEventEndsTheConfirmationBeforeTheGameEnds) {
  // The game reports at once, then signals the stop event when the file "stop" appears, and lives
  // on until "end" does. This keeps the stop event and the end of the process apart.
  script("report;wait-file " + scratch("stop").string() + ";stop;wait-file " + scratch("end").string() +
         ";exit 0");
  auto started = launch();
  ASSERT_TRUE(started);
  ASSERT_TRUE(eventually([] { return game::is_game_confirmed(); }));
  touch("stop");
  ASSERT_TRUE(eventually([] { return !game::is_game_confirmed(); }));
  // This heartbeat says that the game is not running while its process still is. It follows the
  // stop event, whereas GAME_RUNNING follows the process.
  EXPECT_TRUE(wait_heartbeat(R"({"running":false,"confirmed":true})"));
  // The game still runs: the claim holds until it has really ended.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(game::GAME_RUNNING.load());
  EXPECT_TRUE(game::running_game());
  EXPECT_EQ(log_count("ORMOLIND game process exited with code 0x00000000"), 0u);
  touch("end");
  ASSERT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000000"));
  EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
}

// The closing heartbeat has the same payload as after a confirmed game, so a listener cannot tell
// from it whether a report ever came. Only the missing log line shows that here.
TEST_F(Launch, AGameThatNeverReportsStillEndsWithAHeartbeat) {
  script("exit 0");
  ASSERT_TRUE(launch());
  ASSERT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000000"));
  EXPECT_TRUE(wait_heartbeat(R"({"running":false,"confirmed":true})"));
  EXPECT_EQ(log_count("ORMOLIND sent its first game report"), 0u);
}

TEST_F(Launch, FpsMaxInTheAutoexecDropsTheDefault) {
  script("exit 0");
  // The setting is on the second line, in capitals and in quotes, so it must be found whatever its
  // case and quoting. It has to be written before the start, which then leaves out "+fps_max" and
  // "0".
  write_file(install_.folder() / "csgo" / "cfg" / "autoexec.cfg", "bind x y\n\"FPS_MAX\" 240\n");
  auto started = launch({"-w", "1920"});
  ASSERT_TRUE(started);
  EXPECT_EQ(wait_record(started->process_id).argv,
            (std::vector<std::string>{install_.exe().string(), "-steam", "-novid", "-w", "1920"}));
}

TEST_F(Launch, TwoConcurrentStartsMakeOneGame) {
  script("wait-file " + scratch("go").string() + ";exit 0");
  // The barrier releases both threads together, so that their starts overlap as far as possible.
  std::barrier ready(2);
  std::optional<game::LaunchOutcome<game::LaunchedGame>> a, b;
  std::thread ta([&] {
    ready.arrive_and_wait();
    a = launch();
  });
  std::thread tb([&] {
    ready.arrive_and_wait();
    b = launch();
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  // One has a value and the other has not: two winners would fail here just as two losers would.
  ASSERT_NE(a->has_value(), b->has_value());
  const auto& lost = a->has_value() ? *b : *a;
  const std::string sentence = lost.error().display();
  // Which sentence the loser gets depends on timing. It either sees the flag already raised at the
  // first check, or passes that check and loses the claim afterwards.
  EXPECT_TRUE(sentence == "MAVREN could not be started: MAVREN is already starting or running" ||
              sentence == "MAVREN is already running")
      << sentence;
  // The winner's game writes its record; no second one follows.
  EXPECT_TRUE(eventually([&] { return records() >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(records(), 1u);
  // Both files belong to the winner; the start that lost has left none behind.
  EXPECT_EQ(event_files().size(), 2u);

  // The claim itself: a second test-and-set loses with its sentence, the flag stays.
  platform::ProcessSpec command;
  // The winner's game is still waiting for its file, so the flag is up and this claim must fail.
  // It has to fail before anything is put into the command, hence the empty environment, and must
  // not lower a flag that belongs to the other game.
  auto claim = game::prepare_game_start(command);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "MAVREN is already starting or running");
  EXPECT_TRUE(command.env.empty());
  EXPECT_TRUE(game::GAME_RUNNING.load());
  touch("go");
}

TEST_F(Launch, AFailedProcessCreationReleasesTheClaim) {
  script("exit 0");
  // The file stays in place and loses only its execute permission. The search still finds the
  // game, and the failure comes from creating the process, after the claim has been taken.
  fs::permissions(install_.exe(), fs::perms::owner_read | fs::perms::owner_write);
  auto r = launch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "MAVREN could not be started: Permission denied (os error 13)");
  EXPECT_FALSE(game::GAME_RUNNING.load());
  EXPECT_TRUE(event_files().empty());
  // The next start may go on.
  fs::permissions(install_.exe(), fs::perms::owner_all);
  ASSERT_TRUE(launch());
  EXPECT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000000"));
}

TEST_F(Launch, EventsThatCannotBeCreatedFailTheStartAndReleaseTheClaim) {
  script("exit 0");
  // An event folder others could write to is not used.
  const auto events = launcher_.home() / "run" / "mavren-events";
  fs::create_directories(events);
  // Setting the mode explicitly gives exactly 0777, whatever the umask was when the folder was
  // created. The log line below has to quote this mode.
  fs::permissions(events, fs::perms::all);
  auto r = launch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "MAVREN could not be started: Permission denied (os error 13)");
  EXPECT_EQ(log_count(" ERROR the game cannot be started while the folder of its events is not this user's "
                      "alone: " +
                      events.string() + " is a folder of user " + std::to_string(::geteuid()) +
                      " with mode 0777, not a private folder of user " + std::to_string(::geteuid())),
            1u)
      << launcher_.log_text();
  EXPECT_FALSE(game::GAME_RUNNING.load());
  // The same folder is accepted as soon as it is private, without being created anew.
  fs::permissions(events, fs::perms::owner_all);
  ASSERT_TRUE(launch());
  EXPECT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000000"));
  std::this_thread::sleep_for(100ms);
  // One record for two attempts: the refused start never got as far as a process.
  EXPECT_EQ(records(), 1u);
}

TEST_F(Launch, AServerIsHandedToTheRunningGame) {
  // Both processes inherit this script. The one started with -hijack exits at once with code 5,
  // while the first game finds no such argument and waits for its file.
  script("exit-if-arg -hijack 5;wait-file " + scratch("go").string() + ";exit 0");
  auto started = launch();
  ASSERT_TRUE(started);
  EXPECT_EQ(game::join_running_game("a_b:1").error().display(), "The server address is invalid");
  ASSERT_TRUE(game::join_running_game("[::1]:27015"));
  ASSERT_TRUE(eventually([&] { return records() == 2; }));
  std::optional<GameRecord> hand_over;
  // The hand-over's process id is not known here, so its record is found as the one that is not
  // named after the first game.
  for (const auto& e : fs::directory_iterator(install_.scratch())) {
    if (e.path() == scratch("record-" + std::to_string(started->process_id) + ".json")) continue;
    if (is_record(e.path())) hand_over = read_game_record(e.path());
  }
  ASSERT_TRUE(hand_over);
  // The hand-over line is shorter than that of a start: -novid, the frame limit and the player's
  // arguments are left out, since it only passes the address on.
  EXPECT_EQ(hand_over->argv, (std::vector<std::string>{install_.exe().string(), "-steam", "-hijack",
                                                       "+connect", "[::1]:27015"}));
  EXPECT_EQ(hand_over->cwd, install_.folder().string());
  EXPECT_EQ(hand_over->fds, (std::vector<int>{0, 1, 2}));
  // The second process gets neither the token nor the event names. With them it could signal
  // events that belong to the first game.
  for (const char* name : {"MAVREN_AUTH_VALUE", "MAVREN_ORMOLIND_REPORT_EVENT", "MAVREN_ORMOLIND_STOP_EVENT"})
    EXPECT_EQ(hand_over->env.count(name), 0u) << name;
  // Nothing of it is recorded: the first game is still the one.
  EXPECT_EQ(game::running_game()->process_id, started->process_id);
  touch("go");
}

TEST_F(Launch, TheExitHandlerEndsTheGame) {
  script("wait-signal;exit 0");
  auto started = launch();
  ASSERT_TRUE(started);
  // The game would wait for a signal without end, so its end here must come from the launcher's
  // own closing.
  launcher_.stop();
  EXPECT_EQ(log_count(" INFO launcher closing, closing the game"), 1u);
  EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
}

TEST_F(Launch, KillRunningGameEndsIt) {
  script("wait-signal;exit 0");  // SIGKILL ends it all the same
  ASSERT_TRUE(launch());
  game::kill_running_game();
  ASSERT_TRUE(wait_log(" INFO ORMOLIND game process exited with code 0x00000089"));  // 128 + SIGKILL
  EXPECT_TRUE(eventually([] { return !game::GAME_RUNNING.load(); }));
  game::kill_running_game();  // nothing runs: nothing happens
}

// The job: the game dies when the launcher is killed outright. The launcher
// here is the game-start-peer, which starts the game through launch_game.
TEST_F(Launch, TheGameDiesWithALauncherKilledBySigkill) {
  script("wait-signal;exit 0");
  const auto pid_file = scratch("game.pid");
  // The game belongs to another process here, so GAME_RUNNING and the watcher of this one know
  // nothing of it. The test follows it by the process id the peer writes into the file.
  auto peer = platform::start_process(
      {support_bin_dir() / "game-start-peer", {kId, pid_file.string()}, install_.scratch(), {}});
  ASSERT_TRUE(peer) << peer.error().log_text();
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  std::ifstream in(pid_file);
  pid_t game = 0;
  in >> game;
  ASSERT_GT(game, 0);
  // A pidfd stays tied to this one process even if its number is given out again. It has to be
  // opened while the game is alive, before the launcher is killed.
  const int game_fd = static_cast<int>(::syscall(SYS_pidfd_open, game, 0));
  ASSERT_GE(game_fd, 0);
  pollfd p{game_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);  // it runs
  // SIGKILL cannot be caught, so the peer has no chance to run an exit handler. The game must end
  // without any help from it.
  ASSERT_EQ(::kill(static_cast<pid_t>(peer->id()), SIGKILL), 0);
  EXPECT_EQ(peer->wait_exit(), 128u + SIGKILL);
  EXPECT_EQ(::poll(&p, 1, 1000), 1);  // and is gone within a second
  ::close(game_fd);
}

}  // namespace
