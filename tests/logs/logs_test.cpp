// The log: line format and cut, rotation, the warning ring, the upload bundle,
// the upload JSON shapes, concurrent writers and the panic hook. Real files in
// a temporary folder; the panic cases run in forked children.
#include "logs/logs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/headless.h"
#include "heartbeat/heartbeat.h"
#include "logs/panic.h"
#include "logs/upload_json.h"
#include "platform/paths.h"
#include "presence/presence.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using logs::Level;

// "2024-01-02 03:04:05Z WARN " / "... INFO ": 26 bytes before the message.
constexpr size_t PREFIX_BYTES = 26;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Text of `bytes` bytes whose every byte tells its position apart.
std::string patterned(size_t bytes, char seed) {
  std::string out(bytes, ' ');
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + static_cast<size_t>(seed)) % 26);
  for (size_t i = 99; i < bytes; i += 100) out[i] = '\n';
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { logs::reset_for_tests(dir()); }
  void TearDown() override { logs::reset_for_tests(std::nullopt); }

  const fs::path& dir() const { return tmp_.path(); }
  fs::path current() const { return dir() / "launcher.log"; }
  fs::path old() const { return dir() / "launcher.old.log"; }

  // The message part of the only line of launcher.log.
  std::string only_message() const {
    const std::string text = read_all(current());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "more than one line";
    return text.substr(PREFIX_BYTES, text.size() - PREFIX_BYTES - 1);
  }

  void remove_files() const {
    fs::remove(current());
    fs::remove(old());
  }

 private:
  testsupport::TempDir tmp_;
};

TEST_F(LogTest, LineHasTimestampLevelAndMessage) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::Info, "INFO"}, {Level::Warn, "WARN"}, {Level::Error, "ERROR"}};
  for (const auto& [level, word] : cases) logs::write_line(level, "hello world");
  const auto lines = split_lines(read_all(current()));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z )" + cases[i].second + " hello world");
    EXPECT_TRUE(std::regex_match(lines[i], form)) << lines[i];
  }
  EXPECT_TRUE(std::regex_match(logs::utc_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z)")));
  logs::info("a");
  logs::warn("b");
  logs::error("c");
  const auto more = split_lines(read_all(current()));
  ASSERT_EQ(more.size(), 6u);
  EXPECT_TRUE(more[3].ends_with(" INFO a"));
  EXPECT_TRUE(more[4].ends_with(" WARN b"));
  EXPECT_TRUE(more[5].ends_with(" ERROR c"));
}

TEST_F(LogTest, MessageIsCutToCharactersThenLineFeedsFlattened) {
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string name, message, expected;
  };
  const std::vector<Case> cases = {
      {"2000 ASCII kept", std::string(2000, 'a'), std::string(2000, 'a')},
      {"2001 ASCII loses the last", std::string(2000, 'a') + "b", std::string(2000, 'a')},
      {"2000 two-byte kept (4000 bytes)", repeat(e_acute, 2000), repeat(e_acute, 2000)},
      {"2001 two-byte cut at a character", repeat(e_acute, 2001), repeat(e_acute, 2000)},
      {"four-byte characters", "x" + repeat(emoji, 2000), "x" + repeat(emoji, 1999)},
      {"line feed", "a\nb", "a | b"},
      {"carriage return and line feed are one break", "a\r\nb", "a | b"},
      {"a lone carriage return is a break too", "a\rb", "a | b"},
      {"a value cannot forge a line", "joining match mt_\r2026-12-17 08:00:00Z ERROR forged line",
       "joining match mt_ | 2026-12-17 08:00:00Z ERROR forged line"},
      {"line feed then carriage return are two breaks", "a\n\rb", "a |  | b"},
      {"2000 line feeds become 6000 characters", std::string(2000, '\n'), repeat(" | ", 2000)},
      {"cut comes before flattening", std::string(1999, 'a') + "\nbbb", std::string(1999, 'a') + " | "},
      {"other control characters kept", std::string("t\tx\x01y\0z", 8), std::string("t\tx\x01y\0z", 8)},
      {"bytes that are not UTF-8 become U+FFFD", "a\xFF\xC3(b", "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    remove_files();
    logs::write_line(Level::Info, c.message);
    EXPECT_EQ(only_message(), c.expected) << c.name;
  }
  EXPECT_EQ(logs::flatten_line_breaks("\nx\n\ny\r"), " | x |  | y | ");
  // Whatever a message holds, the file gains exactly one line per message.
  remove_files();
  logs::write_line(Level::Error, "a\rb\r\r\nc\n");
  const std::string file = read_all(current());
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
}

TEST_F(LogTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  // 262,100 bytes + a 43-byte line + its line feed is exactly 262,144.
  struct Case {
    size_t line_bytes;
    bool old_exists;
    bool rotates;
  };
  const std::vector<Case> cases = {{43, false, false}, {44, false, true}, {44, true, true}};
  for (const auto& c : cases) {
    remove_files();
    const std::string existing = patterned(262'100, static_cast<char>(c.line_bytes));
    write_all(current(), existing);
    if (c.old_exists) write_all(old(), "the log before\n");
    const std::string message(c.line_bytes - PREFIX_BYTES, 'm');
    logs::warn(message);
    const std::string now = read_all(current());
    if (c.rotates) {
      EXPECT_EQ(read_all(old()), existing) << c.line_bytes;
      EXPECT_EQ(now.size(), c.line_bytes + 1);
      EXPECT_TRUE(now.ends_with(" WARN " + message + "\n"));
    } else {
      EXPECT_EQ(now.substr(0, existing.size()), existing);
      EXPECT_TRUE(now.ends_with(" WARN " + message + "\n"));
      EXPECT_EQ(now.size(), 262'144u);
      EXPECT_EQ(fs::exists(old()), c.old_exists);
    }
  }
}

TEST_F(LogTest, FailedRotationAppendsToTheFullFile) {
  const std::string existing(262'144, 'x');
  write_all(current(), existing);
  // A non-empty folder named launcher.old.log cannot be replaced by a file.
  fs::create_directory(old());
  write_all(old() / "keep", "k");
  logs::info("still written");
  const std::string now = read_all(current());
  EXPECT_EQ(now.size(), existing.size() + PREFIX_BYTES + 13 + 1);
  EXPECT_TRUE(now.ends_with(" INFO still written\n"));
  EXPECT_TRUE(fs::is_directory(old()));
}

TEST_F(LogTest, BrokenLogFileNeverHangsOrThrows) {
  // A FIFO without a reader where launcher.log should be: opening it for
  // writing would wait forever without O_NONBLOCK.
  ASSERT_EQ(::mkfifo(current().c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [] {
    logs::warn("into a fifo");
    logs::info("again");
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fs::is_fifo(current()));
  EXPECT_EQ(logs::read_file_tail(current(), 100), "");
  ASSERT_EQ(logs::kept_warnings().size(), 1u);
  EXPECT_TRUE(logs::kept_warnings()[0].ends_with(" WARN into a fifo"));

  // A folder that vanished: lines are lost, nothing else happens.
  logs::reset_for_tests(dir() / "missing" / "deeper");
  logs::error("lost");
  EXPECT_FALSE(fs::exists(dir() / "missing"));
  ASSERT_EQ(logs::kept_warnings().size(), 1u);
  EXPECT_TRUE(logs::kept_warnings()[0].ends_with(" ERROR lost"));
}

TEST_F(LogTest, LinesBeforeLoggingStartsStayOnlyInTheRing) {
  logs::reset_for_tests(std::nullopt);
  logs::info("info before start");
  logs::warn("warn before start");
  EXPECT_EQ(logs::log_folder(), std::nullopt);
  const auto kept = logs::kept_warnings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].ends_with(" WARN warn before start"));
  EXPECT_TRUE(fs::is_empty(dir()));
  // With logging off the bundle is empty even though the ring holds a line.
  EXPECT_EQ(logs::build_log_bundle(), "");
  const auto opened = logs::open_log_folder();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "The log folder is unavailable.");
}

TEST_F(LogTest, RingKeepsTheNewest128WarnAndErrorLines) {
  for (int i = 0; i < 129; ++i) {
    logs::write_line(i % 2 ? Level::Warn : Level::Error, fmt::format("kept {}", i));
    logs::info(fmt::format("info {}", i));
  }
  const auto kept = logs::kept_warnings();
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_TRUE(kept.front().ends_with(" WARN kept 1"));
  EXPECT_TRUE(kept.back().ends_with(" ERROR kept 128"));
  // Each kept line is the file's line, without its line feed.
  std::vector<std::string> file_warnings;
  for (const auto& line : split_lines(read_all(current()))) {
    if (line.find(" INFO ") == std::string::npos) file_warnings.push_back(line);
  }
  ASSERT_EQ(file_warnings.size(), 129u);
  EXPECT_EQ(std::vector<std::string>(file_warnings.begin() + 1, file_warnings.end()), kept);
}

TEST_F(LogTest, ReadFileTailDecodesWithReplacement) {
  const fs::path file = dir() / "t.txt";
  write_all(file, "h\xC3\xA9llo");  // h, é (2 bytes), l, l, o
  struct Case {
    uint64_t n;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{5, "\xC3\xA9llo"},
                                         {4, "\xEF\xBF\xBDllo"},
                                         {6, "h\xC3\xA9llo"},
                                         {1000, "h\xC3\xA9llo"},
                                         {0, ""}}) {
    EXPECT_EQ(logs::read_file_tail(file, c.n), c.expected) << c.n;
  }
  write_all(file,
            "\xFF\xFE"
            "ab\xED\xA0\x80");
  EXPECT_EQ(logs::read_file_tail(file, 100),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "ab\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(logs::read_file_tail(dir() / "absent", 100), "");
  EXPECT_EQ(logs::read_file_tail(dir(), 100), "");
}

TEST_F(LogTest, BundleTakesTheCurrentLogFirstThenTopsUpFromTheOld) {
  EXPECT_EQ(logs::build_log_bundle(), "");  // no files, no warnings

  const std::string old_text = patterned(70'000, 'o');
  const std::string big = patterned(70'000, 'c');
  write_all(old(), old_text);
  write_all(current(), big);
  EXPECT_EQ(logs::build_log_bundle(), big.substr(70'000 - 65'536));

  const std::string small = patterned(10'000, 's');
  write_all(current(), small);
  EXPECT_EQ(logs::build_log_bundle(), old_text.substr(70'000 - 55'536) + small);

  fs::remove(old());
  EXPECT_EQ(logs::build_log_bundle(), small);
  EXPECT_EQ(logs::build_log_bundle().find("--- Warnings"), std::string::npos);
}

TEST_F(LogTest, BundleEndsWithTheKeptWarningsUnderTheirHeader) {
  const std::string header = "\n--- Warnings kept in launcher memory this session ---\n";
  ASSERT_EQ(header.size(), 55u);
  logs::warn("one warning");
  const std::string line = logs::kept_warnings().at(0);
  EXPECT_EQ(logs::build_log_bundle(), line + "\n" + header + line + "\n");
}

TEST_F(LogTest, BundleTakesTheNewestWarningsThatFit) {
  // Lines of exactly `bytes` bytes, each telling its number.
  const auto ascii_line = [](size_t bytes, int index) {
    const std::string tag = fmt::format("{:04}", index);
    logs::warn(tag + std::string(bytes - PREFIX_BYTES - tag.size(), 'w'));
  };
  for (int i = 0; i < 128; ++i) ascii_line(600, i);
  auto kept = logs::kept_warnings();
  ASSERT_EQ(kept.size(), 128u);
  for (const auto& l : kept) ASSERT_EQ(l.size(), 600u);
  remove_files();
  std::string expected = "\n--- Warnings kept in launcher memory this session ---\n";
  for (size_t i = 128 - 109; i < 128; ++i) expected += kept[i] + "\n";  // 109 * 601 = 65,509
  EXPECT_EQ(logs::build_log_bundle(), expected);

  // Oldest first: 100 bytes, 2,000 bytes, then eight of 8,000 bytes. The eight
  // take 64,008; the 2,000-byte line does not fit, so the walk stops there
  // and the 100-byte line is not taken although it would fit.
  logs::reset_for_tests(dir());
  ascii_line(100, 0);
  ascii_line(2000, 1);
  const std::string emoji = "\xF0\x9F\x98\x80";
  for (int i = 0; i < 8; ++i) logs::warn(fmt::format("{:02}", i) + repeat(emoji, 1993));  // 1,995 characters
  kept = logs::kept_warnings();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0].size(), 100u);
  EXPECT_EQ(kept[1].size(), 2000u);
  for (size_t i = 2; i < 10; ++i) ASSERT_EQ(kept[i].size(), 8000u);
  remove_files();
  expected = "\n--- Warnings kept in launcher memory this session ---\n";
  for (size_t i = 2; i < 10; ++i) expected += kept[i] + "\n";
  EXPECT_EQ(logs::build_log_bundle(), expected);
}

TEST_F(LogTest, OpenLogFolderReportsAShellFailureWithItsOwnSentence) {
  // No program can be found on an empty PATH, so the file manager cannot start.
  const std::optional<std::string> saved = platform::get_env("PATH");
  platform::set_env("PATH", dir().string());
  const auto opened = logs::open_log_folder();
  platform::set_env("PATH", saved.value_or("/usr/bin:/bin"));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "The log folder could not be opened.");
}

TEST_F(LogTest, InitLoggingOpensTheFolderOnceAndWritesTheStartLine) {
  const std::optional<std::string> saved_data = platform::get_env("XDG_DATA_HOME");
  const std::optional<std::string> saved_home = platform::get_env("HOME");
  const auto restore = [&] {
    if (saved_data) {
      platform::set_env("XDG_DATA_HOME", *saved_data);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    if (saved_home) platform::set_env("HOME", *saved_home);
  };

  logs::reset_for_tests(std::nullopt);
  platform::set_env("XDG_DATA_HOME", (dir() / "data").string());
  logs::init_logging("com.example.launcher", "0.3.21");
  const fs::path folder = dir() / "data" / "com.example.launcher" / "logs";
  EXPECT_EQ(logs::log_folder(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder is set once: a second start keeps the first.
  logs::init_logging("com.example.other", "9.9.9");
  EXPECT_EQ(logs::log_folder(), folder);
  const auto lines = split_lines(read_all(folder / "launcher.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(21), "INFO launcher 0.3.21 started on linux " + platform::arch_word());
  EXPECT_EQ(lines[1].substr(21), "INFO launcher 9.9.9 started on linux " + platform::arch_word());
  EXPECT_FALSE(platform::arch_word().empty());

  // Without a local application-data folder logging stays off.
  logs::reset_for_tests(std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  logs::init_logging("com.example.launcher", "0.3.21");
  EXPECT_EQ(logs::log_folder(), std::nullopt);
  EXPECT_TRUE(logs::kept_warnings().empty());
  restore();
}

TEST_F(LogTest, ConcurrentWritersNeverMixOrLoseLinesAcrossRotations) {
  // About 2 MB in all: several rotations while six threads write and a
  // seventh builds bundles.
  constexpr int kThreads = 6;
  constexpr int kLines = 2000;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)logs::build_log_bundle();
  });
  std::latch start(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &start] {
      start.arrive_and_wait();
      for (int n = 0; n < kLines; ++n) {
        const std::string message =
            fmt::format("t{} n{:05} {}", t, n, std::string(100 + (n * 13 + t) % 90, 'p'));
        logs::write_line(n % 10 == 0 ? Level::Warn : Level::Info, message);
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();

  const std::string old_text = read_all(old());
  const std::string now_text = read_all(current());
  ASSERT_FALSE(old_text.empty());
  EXPECT_LE(old_text.size(), 262'144u);
  EXPECT_LE(now_text.size(), 262'144u);
  const auto now_lines = split_lines(now_text);
  ASSERT_FALSE(now_lines.empty());
  // The old file was moved only when the next line would not have fitted.
  EXPECT_GT(old_text.size() + now_lines.front().size() + 1, 262'144u);
  ASSERT_EQ(now_text.back(), '\n');
  ASSERT_EQ(old_text.back(), '\n');

  // Every line is whole, and per thread the two files hold an unbroken run
  // of that thread's last lines: rotation only drops the oldest.
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z (INFO|WARN) t(\d) n(\d{5}) p+)");
  std::map<int, std::vector<int>> seen;
  for (const auto& line : split_lines(old_text + now_text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const int t = std::stoi(m[2]);
    const int n = std::stoi(m[3]);
    EXPECT_EQ(m[1] == "WARN", n % 10 == 0);
    const auto expected_p = static_cast<size_t>(100 + (n * 13 + t) % 90);
    EXPECT_EQ(line.size(), PREFIX_BYTES + 10 + expected_p);
    seen[t].push_back(n);
  }
  // Threads whose lines all went with the dropped log are fine; the
  // interleaving of the others is what is tested here.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& [t, ns] : seen) {
    EXPECT_EQ(ns.back(), kLines - 1) << "thread " << t;
    for (size_t i = 1; i < ns.size(); ++i) ASSERT_EQ(ns[i], ns[i - 1] + 1) << "thread " << t;
  }
  EXPECT_EQ(logs::kept_warnings().size(), 128u);
}

// Runs `f` where an exception cannot be caught on its way out, as in a
// function the program marked noexcept: the exception ends the process.
void run_noexcept(void (*f)()) noexcept {
  f();
}

// Failures at known lines of this file.
constexpr int kPanicLine = __LINE__ + 2;
[[noreturn]] void throw_located_panic() {
  throw logs::Panic("window main is missing");
}
constexpr int kFatalLine = __LINE__ + 2;
[[noreturn]] void call_fatal() {
  logs::fatal("thread could not be created");
}

// The panic hook, in forked children: each child dies, and the parent reads
// the line it left in the log folder.
class PanicTest : public LogTest {
 protected:
  std::string last_line() const {
    const auto lines = split_lines(read_all(current()));
    return lines.empty() ? std::string() : lines.back();
  }
};

TEST_F(PanicTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must keep this test's folder
  EXPECT_DEATH(
      {
        logs::install_panic_hook();
        run_noexcept([] { throw std::runtime_error("the state broke\nsecond line"); });
      },
      "");
  EXPECT_TRUE(std::regex_match(
      last_line(), std::regex(R"(\S+ \S+ ERROR panic: unknown location \| the state broke \| second line)")))
      << last_line();
}

TEST_F(PanicTest, ExceptionOnAnotherThreadIsLoggedToo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        logs::install_panic_hook();
        std::thread([] { throw std::out_of_range("index 7 of 3"); }).join();
      },
      "");
  EXPECT_TRUE(last_line().ends_with(" ERROR panic: unknown location | index 7 of 3")) << last_line();
}

TEST_F(PanicTest, PanicExceptionNamesWhereItWasThrown) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        logs::install_panic_hook();
        run_noexcept(throw_located_panic);
      },
      "");
  const std::regex form(
      fmt::format(R"(\S+ \S+ ERROR panic: \S*logs_test\.cpp:{}:\d+ \| window main is missing)", kPanicLine));
  EXPECT_TRUE(std::regex_match(last_line(), form)) << last_line();
}

TEST_F(PanicTest, FatalLogsItsCallerAndAborts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // No hook needed: fatal writes the line itself.
  EXPECT_DEATH(call_fatal(), "");
  const std::regex form(fmt::format(
      R"(\S+ \S+ ERROR panic: \S*logs_test\.cpp:{}:\d+ \| thread could not be created)", kFatalLine));
  EXPECT_TRUE(std::regex_match(last_line(), form)) << last_line();
}

// The framework's own fatal path (a start-up hook that fails) names the
// place it was raised, as every panic line does.
TEST_F(PanicTest, TheFrameworksFatalPathNamesItsPlace) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        logs::install_panic_hook();
        framework::Builder builder;
        builder.backend(framework::headless::make_headless_backend()).args({"/opt/panic-test"});
        builder.setup([](framework::AppHandle&) -> util::Result<void> { return util::fail("no tray host"); });
        framework::Context context;
        context.identifier = "com.mavrencsgo.panic-test";
        auto app = builder.build(std::move(context));
        if (app) app->run(nullptr);
      },
      "");
  EXPECT_TRUE(std::regex_match(
      last_line(),
      std::regex(R"(\S+ \S+ ERROR panic: \S*app\.cpp:\d+:\d+ \| Failed to setup app: no tray host)")))
      << last_line();
}

// GCC names its sanitizers with macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MAVREN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MAVREN_SANITIZED 1
#endif
#endif

#ifndef MAVREN_SANITIZED
// Lowers this process's address-space limit so far that no new thread's
// stack fits; what is already mapped goes on working. The stacks the C
// library keeps from ended threads for reuse are taken first, by threads
// that wait for ever.
bool leave_no_room_for_a_thread() {
  for (int i = 0; i < 16; ++i) std::thread([] { ::pause(); }).detach();
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{used + (2u << 20), used + (2u << 20)};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}
#endif

// The presence and heartbeat threads that cannot be created are fatal
// through the panic hook, with the place and the system's text.
TEST_F(PanicTest, AStartUpThreadThatCannotBeCreatedIsAPanic) {
#ifdef MAVREN_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit this test could set";
#else
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* file;
    std::function<void()> start;
  };
  const Case cases[] = {
      {"presence", [] { mavren::start_presence_thread(mavren::ServiceConfig{}, false); }},
      {"heartbeat", [] { mavren::start_heartbeat(framework::AppHandle{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_DEATH(
        {
          logs::install_panic_hook();
          if (!leave_no_room_for_a_thread()) std::exit(3);
          c.start();
          std::exit(4);
        },
        "");
    EXPECT_TRUE(std::regex_match(
        last_line(),
        std::regex(fmt::format(
            R"(\S+ \S+ ERROR panic: \S*{}\.cpp:\d+:\d+ \| A thread could not be started\..*)", c.file))))
        << last_line();
  }
#endif
}

TEST_F(PanicTest, TerminateWithoutAnExceptionIsLogged) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        logs::install_panic_hook();
        std::terminate();
      },
      "");
  EXPECT_TRUE(
      last_line().ends_with(" ERROR panic: unknown location | terminate called without an active exception"))
      << last_line();
}

TEST(UploadJson, RequestIsCompactInMemberOrder) {
  const logs::LogUploadRequest request{"0.3.21", "manual", "line \"one\"\nbad \xFF end"};
  EXPECT_EQ(logs::write_log_upload_request(request),
            R"({"version":"0.3.21","reason":"manual","text":"line \"one\"\nbad )"
            "\xEF\xBF\xBD"
            R"( end"})");
}

TEST(UploadJson, UploadedKeepsAnyIdAndDropsTheRest) {
  struct Case {
    std::string body, written;
  };
  const std::vector<Case> accepted = {
      {R"({"id":"abc-1"})", R"({"id":"abc-1"})"},
      {R"({"id":42,"stored":true})", R"({"id":42})"},
      {" \r\n\t{\"extra\":[1,{\"id\":5}],\"id\":{\"b\":1,\"a\":[null,2.5]}}\n ",
       R"({"id":{"b":1,"a":[null,2.5]}})"},
      {R"({"id":-7})", R"({"id":-7})"},
      {R"({"id":18446744073709551615})", R"({"id":18446744073709551615})"},
      {R"({"id":1.0})", R"({"id":1.0})"},
      {R"({"id":null})", R"({"id":null})"},
      {R"({"id":[true,false]})", R"({"id":[true,false]})"},
      {R"(["from an array"])", R"({"id":"from an array"})"},
      {"{\"id\":" + repeat("[", 100) + repeat("]", 100) + "}",
       "{\"id\":" + repeat("[", 100) + repeat("]", 100) + "}"},
      // A number keeps its text, however the reader would store it.
      {R"({"id":12345678901234567890123})", R"({"id":12345678901234567890123})"},
      {R"({"id":1e2})", R"({"id":1e2})"},
      {R"({"id":-0.50E+3})", R"({"id":-0.50E+3})"},
      {R"([ 1.000 ])", R"({"id":1.000})"},
      // Only the white space between tokens goes; strings stay as written.
      {"{\"id\" : { \"a b\" : [ 1 , 2.0 ] ,\"c\":\" x \\\" y\"} }",
       R"({"id":{"a b":[1,2.0],"c":" x \" y"}})"},
      {R"({"i\"d":1,"x":{"id":2},"\u0069d":3})", R"({"id":3})"},
      {R"({"note":"\"id\":4","id":"\u00e9"})", R"({"id":"\u00e9"})"},
  };
  for (const auto& c : accepted) {
    const auto up = logs::read_uploaded(c.body);
    ASSERT_TRUE(up.has_value()) << c.body;
    EXPECT_EQ(logs::write_uploaded(*up), c.written) << c.body;
  }
  const std::vector<std::string> refused = {
      "",
      "{}",
      R"({"ID":1})",
      R"({"id":1,"id":2})",
      R"({"id":1,"x":0,"id":1})",
      R"({"id":1,"\u0069d":2})",
      "[]",
      "[1,2]",
      R"("id")",
      "7",
      "null",
      R"({"id":1} {"id":2})",
      R"({"id":1}x)",
      "\xEF\xBB\xBF{\"id\":1}",
      R"({"id":)",
      "{\"id\":\"\xFF\"}",
      R"({"id":"\ud800"})",
      R"({"id":1e400})",
      "{\"id\":" + repeat("[", 200) + repeat("]", 200) + "}",
      repeat("[", 100'000),
  };
  for (const auto& body : refused) EXPECT_FALSE(logs::read_uploaded(body).has_value()) << body.substr(0, 60);
}

}  // namespace
