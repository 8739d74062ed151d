// Staging and starting an installer package, on both systems: on Windows the
// package is a copy of this test program, opened by the shell, running the
// disabled helper case below; on Linux /bin/sh runs a script package as the
// installer runner.
#include "platform/installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "support/paths.h"
#ifdef _WIN32
#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#else
#include <sys/stat.h>

#include "support/scoped_env.h"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where the private folders go: a folder of the test's own on Linux
// ($TMPDIR), the user's temporary folder on Windows (GetTempPathW, which
// temp_directory_path asks too).
class StagedInstaller : public ::testing::Test {
 protected:
  StagedInstaller() {
#ifdef _WIN32
    root_ = fs::temp_directory_path();
    // A path that ends in a separator has no filename, and parent_path() then drops just the
    // separator: "C:\Temp\" becomes "C:\Temp". Without this the comparisons of root_ with a
    // folder's parent_path() would fail.
    if (!root_.has_filename()) root_ = root_.parent_path();  // its trailing separator
#else
    root_ = tmp_.path();
    env_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", tmp_.path().string());
#endif
  }
  // Declared before env_, so it is destroyed after it: TMPDIR stops pointing at the folder before
  // the folder object goes.
  testsupport::TempDir tmp_;
  fs::path root_;
#ifndef _WIN32
  // A pointer, because it is filled in the constructor's body, once tmp_ has a path to give.
  std::unique_ptr<testsupport::ScopedEnv> env_;
#endif
};

// Whether `folder` admits its owner alone: mode 0700; on Windows a protected
// DACL whose one entry grants the current user full access, inherited by
// what the folder holds.
::testing::AssertionResult owner_only(const fs::path& folder) {
#ifdef _WIN32
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return ::testing::AssertionFailure() << "no security information";
  // The DACL pointer leads into this one allocation, so the descriptor is kept until the function
  // returns and is the only thing freed, on every path out.
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // The protected bit keeps the parent folder's inheritable entries out. Without it, a list that
  // looks right now could gain entries from above.
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) || !(control & SE_DACL_PROTECTED))
    return ::testing::AssertionFailure() << "the DACL is not protected";
  // A null DACL grants everyone full access, the opposite of an empty one, so it has to fail here
  // too; the message then reports 0 entries.
  if (dacl == nullptr || dacl->AceCount != 1)
    return ::testing::AssertionFailure() << "not exactly one entry: " << (dacl ? dacl->AceCount : 0);
  void* ace = nullptr;
  if (!::GetAce(dacl, 0, &ace)) return ::testing::AssertionFailure() << "no entry";
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
    return ::testing::AssertionFailure() << "entry type " << int(allowed->Header.AceType);
  // All the bits of full access must be present; comparing with the mask itself lets further bits
  // pass.
  if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS)
    return ::testing::AssertionFailure() << "mask " << allowed->Mask;
  // Both flags are needed: the object flag hands the entry to files, the container flag to
  // subfolders.
  if ((allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) !=
      (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
    return ::testing::AssertionFailure() << "not inherited: flags " << int(allowed->Header.AceFlags);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return ::testing::AssertionFailure() << "no token";
  // The call writes a TOKEN_USER and, behind it, the SID its pointer refers to, so the buffer is
  // larger than the struct and aligned for it.
  alignas(TOKEN_USER) unsigned char buffer[256];
  DWORD size = 0;
  // The result is kept so that the token is closed before either outcome returns.
  const bool got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  if (!got) return ::testing::AssertionFailure() << "no user";
  // SidStart is just the first word of a SID that runs on past the end of the struct, hence its
  // address is passed.
  if (!::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid))
    return ::testing::AssertionFailure() << "the entry is not the current user's";
  return ::testing::AssertionSuccess();
#else
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat";
  // Just the nine permission bits count: 0750 fails, while a sticky bit on top of 0700 would pass.
  if ((st.st_mode & 0777) != 0700) return ::testing::AssertionFailure() << "mode " << std::oct << st.st_mode;
  return ::testing::AssertionSuccess();
#endif
}

#ifdef _WIN32
// Wine's version, when this runs under Wine.
const char* wine_version() {
  using Version = const char*(CDECL*)();
  // ntdll is loaded in every Windows process, so its handle needs no load or release. Outside Wine
  // the export is absent and the null pointer leads to a null result.
  auto version = reinterpret_cast<Version>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  return version ? version() : nullptr;
}
#endif

TEST_F(StagedInstaller, TheFoldersAdmitTheirOwnerAlone) {
#ifdef _WIN32
  if (const char* wine = wine_version())
    GTEST_SKIP() << "Wine " << wine
                 << " keeps no DACL on files: it answers one made from the Unix mode, whatever was set";
#endif
  auto folder = platform::make_private_folder("mavren-download-");
  ASSERT_TRUE(folder) << folder.error().log_text();
  EXPECT_TRUE(owner_only(*folder));
  // fs::remove deletes a folder only when it is empty, which this one still is.
  fs::remove(*folder);
  auto package = platform::stage_installer("MZ", "mavren-update-", ".exe");
  ASSERT_TRUE(package) << package.error().log_text();
  EXPECT_TRUE(owner_only(package->parent_path()));
  platform::remove_staged_installer(*package);
}

TEST_F(StagedInstaller, PrivateFoldersAreNewAndUnpredictable) {
  auto a = platform::make_private_folder("mavren-download-");
  auto b = platform::make_private_folder("mavren-download-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root_);
  EXPECT_TRUE(a->filename().string().starts_with("mavren-download-"));
  EXPECT_TRUE(fs::is_directory(*a));
  EXPECT_TRUE(fs::is_empty(*a));
  fs::remove(*a);
  fs::remove(*b);
}

TEST_F(StagedInstaller, APackageIsStagedPrivatelyAndRemovedWithItsFolder) {
  // The length is given because the second byte is followed by a NUL: a plain C string would end
  // after "MZ". Four bytes plus the eight of " package" make 12.
  const std::string bytes("MZ\0\x90 package", 12);
  auto a = platform::stage_installer(bytes, "mavren-update-", ".exe");
  auto b = platform::stage_installer("MZ two", "mavren-update-", ".exe");
  ASSERT_TRUE(a) << a.error().log_text();
  ASSERT_TRUE(b) << b.error().log_text();
  EXPECT_NE(a->parent_path(), b->parent_path());
  EXPECT_NE(a->filename(), b->filename());
  EXPECT_EQ(a->parent_path().parent_path(), root_);
  const std::string name = a->filename().string();
  EXPECT_TRUE(name.starts_with("mavren-update-")) << name;
  // The prefix has 14 characters, then come 16 that vary and 4 for ".exe": 34 in all.
  EXPECT_EQ(name.size(), std::string("mavren-update-").size() + 16 + 4) << name;
  EXPECT_EQ(a->extension(), ".exe");
  // The package is alone in its folder, so staging leaves no temporary file behind.
  EXPECT_EQ(testsupport::file_names_in(a->parent_path()), std::vector<std::string>{name});
  EXPECT_EQ(platform::read_file(*a).value_or(""), bytes);
  EXPECT_EQ(platform::read_file(*b).value_or(""), "MZ two");

  platform::remove_staged_installer(*a);
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_FALSE(fs::exists(a->parent_path()));
  // Removing one package must not touch another that was staged with the same prefix.
  EXPECT_TRUE(fs::exists(*b));
  platform::remove_staged_installer(*b);
  EXPECT_FALSE(fs::exists(b->parent_path()));
  platform::remove_staged_installer(*b);  // gone already: nothing happens
}

#ifdef _WIN32

// The helper, as the shell starts the staged copy: writes its arguments
// after the gtest flags, '|'-separated, to the file MAVREN_INSTALLER_RECORD
// names (a variable: the C runtime's argv would hold a path in the ANSI code
// page).
TEST(InstallerHelper, DISABLED_Run) {
  const auto record = platform::get_env("MAVREN_INSTALLER_RECORD");
  if (!record) GTEST_SKIP() << "only run as a helper";
  const auto argv = ::testing::internal::GetArgvs();
  std::string text;
  // Index 0 is the program and 1 to 3 are the gtest flags the starting test passes, so the
  // package's own arguments begin at 4. Another flag there would shift this number.
  for (size_t i = 4; i < argv.size(); ++i) text += (i > 4 ? "|" : "") + argv[i];
  const bool ok =
      platform::write_file_atomic(fs::path(std::u8string(record->begin(), record->end())), text + "\n")
          .has_value();
  // _Exit flushes no stdio buffers, so the output is flushed by hand first.
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 2);
}

TEST_F(StagedInstaller, TheShellStartsThePackageWithTheModesArguments) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  auto bytes = platform::read_file(*self);
  ASSERT_TRUE(bytes);
  auto package = platform::stage_installer(*bytes, "mavren-update-", ".exe");
  ASSERT_TRUE(package) << package.error().log_text();
  const auto record = tmp_.path() / "record";
  platform::InstallerRun run;
  run.package = *package;
  // The first three make the copy run the helper case alone, although it is disabled; the last two
  // are what the helper records.
  run.args = {"--gtest_filter=InstallerHelper.DISABLED_Run", "--gtest_also_run_disabled_tests",
              "--gtest_brief=1", "/P", "/D=C:\\Program Files\\MAVREN"};
  run.runner = "ignored on Windows";
  const std::u8string utf8 = record.u8string();
  platform::set_env("MAVREN_INSTALLER_RECORD", std::string(utf8.begin(), utf8.end()));
  auto started = platform::run_installer(run);
  // Cleared before the assertion, so that a failed start does not leave the record's path in this
  // process's environment.
  platform::set_env("MAVREN_INSTALLER_RECORD", "");
  ASSERT_TRUE(started) << started.error().log_text();
  // The space in the folder name must not split the argument: a split would show up as another '|'
  // after "Program".
  EXPECT_EQ(testsupport::wait_for_line(record), "/P|/D=C:\\Program Files\\MAVREN");
  // The package may still be closing: its removal is retried until it is free.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Windows does not delete the file of a running program. The time limit ends the loop if it
  // never becomes free, and the check below then fails.
  while (fs::exists(package->parent_path()) && std::chrono::steady_clock::now() < end) {
    platform::remove_staged_installer(*package);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(package->parent_path()));
}

TEST_F(StagedInstaller, AMissingPackageFailsCleanly) {
  auto folder = platform::make_private_folder("mavren-update-");
  ASSERT_TRUE(folder);
  // Three ways to have no package file: a name that is not in the folder, the folder itself and an
  // empty path. All must give the same error.
  for (const fs::path& package : {*folder / "missing.exe", *folder, fs::path()}) {
    auto r = platform::run_installer({package, {"/P"}, ""});
    ASSERT_FALSE(r) << package;
    EXPECT_EQ(r.error().code, util::ErrorCode::not_found) << package;
    EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
  }
  fs::remove(*folder);
}

#else

TEST_F(StagedInstaller, TheRunnerStartsWithThePackageAndTheModesArguments) {
  const auto record = tmp_.path() / "record";
  // The script prints $0 and each argument with a '|' after it, since printf repeats its format,
  // then adds the newline. It writes to a ".tmp" file and renames it, so the record appears only
  // when complete.
  auto package = platform::stage_installer("printf '%s|' \"$0\" \"$@\" > \"" + record.string() +
                                               ".tmp\" && echo >> \"" + record.string() + ".tmp\" && mv \"" +
                                               record.string() + ".tmp\" \"" + record.string() + "\"\n",
                                           "mavren-update-", ".sh");
  ASSERT_TRUE(package) << package.error().log_text();
  auto started = platform::run_installer({*package, {"/P", "/D=/opt/a b"}, "/bin/sh"});
  ASSERT_TRUE(started) << started.error().log_text();
  // $0 is the package's path because the runner gets it as its first argument. "/opt/a b" stays in
  // one piece, and the last '|' comes from the repeated format.
  EXPECT_EQ(testsupport::wait_for_line(record), package->string() + "|/P|/D=/opt/a b|");
  platform::remove_staged_installer(*package);

  // No runner in this build: refused, nothing started.
  auto refused = platform::run_installer({*package, {"/P"}, ""});
  // The package has been removed by now, yet the code is unavailable and not not_found: the empty
  // runner decides the error.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, util::ErrorCode::unavailable);
}

#endif

}  // namespace
