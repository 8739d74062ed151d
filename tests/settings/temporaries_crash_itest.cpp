// Writers killed mid-save leave temporaries beside the file; the next save
// removes those that are ours and stale, and nothing else. Child processes
// save in a loop (the real settings and registry writers) and are SIGKILLed
// at random moments until leftovers exist.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "framework/headless.h"
#include "platform/registry.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;  // a folder not made yet holds nothing
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

std::set<std::string> temporaries_of(const fs::path& target) {
  std::set<std::string> out;
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  for (const auto& name : names_in(target.parent_path()))
    if (name.starts_with(prefix)) out.insert(name);
  return out;
}

util::Result<framework::App> settings_app() {
  auto be = framework::headless::make_headless_backend();
  framework::Builder b;
  b.backend(be).manage(std::make_shared<settings::SettingsState>()).args({"/x/mavren-launcher"});
  framework::Context ctx;
  ctx.identifier = "com.mavrencsgo.launcher";
  return b.build(std::move(ctx));
}

settings::LauncherSettings record(uint64_t seq) {
  settings::LauncherSettings s;
  s.launchOptions = "+mark " + std::to_string(seq);
  return s;
}

bool save_settings(uint64_t seq) {
  static auto app = settings_app();
  return app && settings::write_settings(app->handle(), record(seq)).has_value();
}

bool save_registry(uint64_t seq) {
  auto key = platform::RegistryKey::create(platform::Hive::CurrentUser, "Software\\MAVREN\\Test");
  if (!key) return false;
  platform::RegValue v;
  v.text = std::string(static_cast<size_t>(seq % 5000), 'x');
  return key->set_value("Mark", v).has_value();
}

// The parent saves only after its last fork: the application's threads must
// not exist in a process that forks (each case runs in a process of its own).
// Kills writers that save in a loop until `target` has at least `want`
// temporaries beside it (or the rounds run out). Answers the kills.
int kill_writers_until_leftovers(const std::function<bool(uint64_t)>& save, const fs::path& target,
                                 size_t want) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_us(0, 20'000);
  int kills = 0;
  for (int round = 0; round < 400 && temporaries_of(target).size() < want; ++round) {
    int report[2];
    if (::pipe(report) != 0) return kills;
    const pid_t pid = ::fork();
    if (pid < 0) return kills;
    if (pid == 0) {
      ::close(report[0]);
      const auto deadline = std::chrono::steady_clock::now() + 20s;  // never outlive a failed parent
      for (uint64_t k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
        if (!save(k)) ::_exit(3);
        const char done = 'w';
        if (::write(report[1], &done, 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    if (::poll(&ready, 1, 10'000) == 1) std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    ++kills;
  }
  return kills;
}

void age(const fs::path& file, std::chrono::seconds by) {
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
  timespec times[2] = {{st.st_mtim.tv_sec - by.count(), 0}, {st.st_mtim.tv_sec - by.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

void put(const fs::path& file) {
  std::ofstream(file) << "not ours";
}

// Names beside `target` that a sweep must leave alone, whatever their age.
std::vector<std::string> foreign_names(const fs::path& target) {
  const std::string t = "." + target.filename().string() + ".tmp-";
  return {
      t + "0123456789abcde",                                 // one digit short
      t + "0123456789abcdef0",                               // one digit more
      t + "0123456789ABCDEF",                                // not our digits
      t + "0123456789abcdef.bak",                            // a longer name
      ".other.json.tmp-0123456789abcdef",                    // another file's temporary
      target.filename().string() + ".tmp-0123456789abcdef",  // not hidden
  };
}

class Temporaries : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  testsupport::ScopedEnv home{"HOME", (tmp.path() / "home").string()};
  testsupport::ScopedEnv reg{"MAVREN_REGISTRY_DIR", (tmp.path() / "reg").string()};
};

TEST_F(Temporaries, SettingsSaveRemovesStaleLeftoversOnly) {
  const fs::path file = tmp.path() / "config" / "com.mavrencsgo.launcher" / "launcher-settings.json";
  const int kills = kill_writers_until_leftovers(save_settings, file, 3);
  const auto leftovers = temporaries_of(file);
  ASSERT_GE(leftovers.size(), 3u) << "after " << kills << " kills";

  // Leftovers aged past the bound go; the youngest stands for a live writer
  // of another process and stays, as do names that are not our pattern.
  const fs::path folder = file.parent_path();
  const std::string young = *leftovers.begin();
  for (const auto& name : leftovers)
    if (name != young) age(folder / name, settings::STALE_TEMPORARY_AGE + 60s);
  for (const auto& name : foreign_names(file)) {
    put(folder / name);
    age(folder / name, 3600s);
  }
  const std::string link = "." + file.filename().string() + ".tmp-00000000000000aa";
  fs::create_symlink(folder / "launcher-settings.json", folder / link);
  age(folder / link, 3600s);

  ASSERT_TRUE(save_settings(7));
  std::set<std::string> expected = {young, link};
  for (const auto& name : foreign_names(file)) expected.insert(name);
  std::set<std::string> left;
  for (const auto& name : names_in(folder))
    if (name != file.filename().string()) left.insert(name);
  EXPECT_EQ(left, expected);
}

TEST_F(Temporaries, RegistryWriteUnderTheHiveLockRemovesEveryLeftover) {
  // Each writer's first write already removes the killed one's leftover, so
  // at most the last kill's is there; more of our pattern are added, young.
  const fs::path file = platform::hive_file(platform::Hive::CurrentUser);
  const int kills = kill_writers_until_leftovers(save_registry, file, 1);
  ASSERT_GE(temporaries_of(file).size(), 1u) << "after " << kills << " kills";
  const fs::path folder = file.parent_path();
  for (const char* digits : {"0123456789abcdef", "fedcba9876543210"})
    put(folder / ("." + file.filename().string() + ".tmp-" + digits));
  for (const auto& name : foreign_names(file)) put(folder / name);

  ASSERT_TRUE(save_registry(9));
  std::set<std::string> similar;  // the foreign names that share our prefix
  for (const auto& name : foreign_names(file))
    if (name.starts_with("." + file.filename().string() + ".tmp-")) similar.insert(name);
  EXPECT_EQ(temporaries_of(file), similar);
  for (const auto& name : foreign_names(file)) EXPECT_TRUE(fs::exists(folder / name)) << name;
  auto value = platform::read_string_value(platform::Hive::CurrentUser, "Software\\MAVREN\\Test", "Mark");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 9u);
}

}  // namespace
