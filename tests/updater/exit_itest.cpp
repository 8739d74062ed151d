// The install that ends the launcher, in a child process (update-child: the
// whole launcher on the headless backend): its auto-update thread finds the
// release on the TLS release server, downloads and verifies it, stages it
// privately and starts the installer runner, which records its arguments and
// the package's digest; the launcher then ends with 0 without running its
// exit handler.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/process.h"
#include "support/minisign_signer.h"
#include "support/paths.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/update_app.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/sha256.h"

using namespace testsupport;
using namespace std::chrono_literals;

// The option tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Polls every 10 ms and returns the text of the first read that succeeds, taking it as complete,
// so it suits a file that appears whole. It answers nullopt once the timeout has passed; a zero
// timeout never reads at all.
std::optional<std::string> wait_file(const std::filesystem::path& p, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = platform::read_file(p)) return *text;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Returns the text of the first launcher.log met anywhere below root, or an empty string if there
// is none. The error_code overloads turn a missing root or a failed step into the end iterator, so
// the walk stops instead of throwing.
std::string find_log(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "launcher.log") return platform::read_file(it->path()).value_or("");
  return {};
}

TEST(InstallEndsTheLauncher, WithTheInstallerStartedAndWithoutItsExitHandler) {
  TempDir root;
  // The child's temporary directory lies apart from the record and the marker, so the staging path
  // and the log search below concern only what the child put there.
  const auto tmp = root.path() / "tmp";
  std::filesystem::create_directories(tmp);
  const auto record = root.path() / "installer-record.json";
  const auto marker = root.path() / "exit-handler-ran";

  ReleaseServer server;
  ASSERT_TRUE(server.start());
  const auto key = TestSigningKey::generate();
  const std::string package = installer_package(600000);
  const std::string path = "/packages/MAVREN_0.4.0_x64-setup.exe";
  server.serve_package(path, {.bytes = package});
  // The trusted comment names the same version as the manifest, with a tab between its two fields.
  // A signature that names another version makes the install fail.
  std::string sig = key.sign(package, {.trusted_comment = "timestamp:1700000000\tversion:0.4.0"});
  server.set_manifest(200, release_manifest("0.4.0", server.url(path), util::base64_encode(sig)));

  // Both variables have to be set before the spawn, because the child takes its environment from
  // this process.
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  ScopedEnv record_env("MAVREN_TEST_INSTALLER_RECORD", record.string());
  auto pid = platform::spawn_program((support_bin_dir() / "update-child").string(),
                                     {server.ca_file(), server.connect_to()[0], key.public_key_base64(),
                                      (support_bin_dir() / "installer-runner").string(), marker.string()},
                                     {});
  ASSERT_TRUE(pid.has_value());
  auto exit = platform::wait_child_for(*pid, 90s);
  ASSERT_TRUE(exit.has_value()) << "the launcher did not end";
  // The optional is compared as a whole, so a child that ended without an exit code does not pass
  // as 0.
  EXPECT_EQ(exit->exit_code, std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the exit handler ran";

  // The installer runner is a process of its own and may still be writing after the launcher has
  // ended, so its record gets a separate wait.
  auto text = wait_file(record, 20s);
  ASSERT_TRUE(text.has_value()) << "the installer runner was not started";
  auto json = util::parse_json_strict(*text);
  ASSERT_TRUE(json.has_value());
  const auto& argv = (*json)["argv"];
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[1], "/P");
  // The runner hashed the file it was handed, so an equal digest means the staged copy holds
  // exactly the bytes served.
  EXPECT_EQ((*json)["sha256"], util::sha256_hex(package));
  const std::filesystem::path staged = argv[0].get<std::string>();
  EXPECT_EQ(staged.parent_path().parent_path(), tmp);
  EXPECT_TRUE(staged.parent_path().filename().string().starts_with("mavren-update-"));
  EXPECT_TRUE(staged.filename().string().starts_with("mavren-update-"));
  EXPECT_EQ(staged.extension(), ".exe");
  struct stat st {};
  // The staging directory must outlive the launcher, since the installer starts from it.
  ASSERT_EQ(::stat(staged.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string log = find_log(tmp);
  EXPECT_NE(log.find(" INFO launcher update 0.4.0 is available\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO installing launcher update 0.4.0\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" INFO launcher update downloaded\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("launcher update failed"), std::string::npos) << log;
  EXPECT_EQ(server.hits(path), 1);
}

}  // namespace
