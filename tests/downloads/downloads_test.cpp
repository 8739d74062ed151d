// The download policy against a real temporary Downloads folder.
#include "downloads/downloads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "support/example_config.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

namespace {

// Rejected characters are dropped, not replaced, and letter case stays as it is. Dots are kept, so
// "../../etc/passwd" comes out as "....etcpasswd": dealing with folders and leading dots is left
// to the download policy tested below.
TEST(Downloads, SanitizeKeepsOnlySafeCharacters) {
  struct Case {
    std::string_view in, out;
  };
  // The embedded NUL case passes its length, 7, because a string_view made from the bare literal
  // would end at the NUL and hold only "x".
  const Case cases[] = {
      {"Match One.DEM", "MatchOne.DEM"},
      {"a-b_c.d", "a-b_c.d"},
      {"../../etc/passwd", "....etcpasswd"},
      {"a\\b:c*d?e\"f<g>h|i j\tk", "abcdefghijk"},
      {"d\xc3\xa9mo.dem", "dmo.dem"},
      {std::string_view("x\0y.txt", 7), "xy.txt"},
      {"\xff\xfe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mavren::sanitize_file_name(c.in), c.out) << c.in;
}

class DownloadPolicy : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME is redirected along with HOME, since a user-dirs.dirs file in the real config
  // folder could name another download folder.
  DownloadPolicy()
      : home_("HOME", (tmp_.path() / "home").string()),
        config_home_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()),
        downloads_(tmp_.path() / "home" / "Downloads") {}

  // The path the policy chose, or none when it cancelled.
  std::optional<fs::path> request(std::string url, std::optional<std::string> proposed) {
    framework::DownloadEvent e;
    e.kind = framework::DownloadEvent::Kind::Requested;
    e.url = std::move(url);
    e.destination = std::move(proposed);
    // The event carries data both ways: the return value says whether to go on, and the chosen
    // path is written back over the proposed name in `destination`.
    bool proceed = mavren::on_webview_download(config_, e);
    if (!proceed) return std::nullopt;
    // A non-fatal check, as ASSERT_TRUE cannot be used in a function that returns a value; the
    // value_or below then keeps an empty destination from being dereferenced.
    EXPECT_TRUE(e.destination);
    return fs::path(e.destination.value_or(""));
  }
  std::optional<fs::path> request_name(std::string proposed) {
    return request("https://mavren.example/demos/1/download", std::move(proposed));
  }
  void touch(const std::string& name) {
    fs::create_directories(downloads_);
    std::ofstream(downloads_ / name) << "x";
  }

  // Declared first because the initializers of the members below read its path; being destroyed
  // last, the folder also outlives the environment overrides.
  testsupport::TempDir tmp_;
  ScopedEnv home_, config_home_;
  fs::path downloads_;
  mavren::ServiceConfig config_ = testsupport::example_service_config();
};

TEST_F(DownloadPolicy, NamesAreCleanedOrCancelled) {
  struct Case {
    std::string proposed;
    std::optional<std::string> saved_as;
  };
  // The last dot splits off the extension, which is lower-cased and must be an accepted one. Dots
  // at either end of the stem go while inner ones stay: "...demo...txt" splits into "...demo.."
  // and "txt" and is saved as "demo.txt". A stem left empty, as in "..dem", cancels the download.
  const Case cases[] = {
      {"Match One.DEM", "MatchOne.dem"},
      {"notes.TXT", "notes.txt"},
      {"...demo...txt", "demo.txt"},
      {"a.b.dem", "a.b.dem"},
      {"/tmp/elsewhere/evil.dem", "evil.dem"},  // the proposed folder is never used
      {"../../../etc/cron.d/x.txt", "x.txt"},
      {"--help.dem", "--help.dem"},
      {"..dem", std::nullopt},
      {".txt", std::nullopt},
      {"notes.", std::nullopt},
      {"report.pdf", std::nullopt},
      {"demo.dem.exe", std::nullopt},
      {"demo", std::nullopt},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", std::nullopt},
      {"\xc3\xa4.\xc3\xb6", std::nullopt},
      {"demo\xff.dem", std::nullopt},  // not valid UTF-8, though it would clean up fine
      {"", std::nullopt},
      {"folder/", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    auto saved = request_name(c.proposed);
    if (!c.saved_as) {
      EXPECT_FALSE(saved) << c.proposed << " -> " << saved.value_or("");
      continue;
    }
    // Fatal, so that an unexpected cancel ends the test before `*saved` is read.
    ASSERT_TRUE(saved) << c.proposed;
    EXPECT_EQ(*saved, downloads_ / *c.saved_as) << c.proposed;
  }
  EXPECT_FALSE(request("https://mavren.example/x", std::nullopt));
}

TEST_F(DownloadPolicy, TakenNamesGetACounter) {
  // Without this precondition the later is_directory check could pass on a folder that was there
  // all along.
  ASSERT_FALSE(fs::exists(downloads_));
  EXPECT_EQ(request_name("Match One.DEM"), downloads_ / "MatchOne.dem");
  EXPECT_TRUE(fs::is_directory(downloads_)) << "a missing Downloads folder is created";
  touch("MatchOne.dem");
  EXPECT_EQ(request_name("Match One.DEM"), downloads_ / "MatchOne (1).dem");
  touch("MatchOne (1).dem");
  // Leaves a gap at 2, which shows that the lowest free counter wins, not the one after the
  // highest.
  touch("MatchOne (3).dem");
  EXPECT_EQ(request_name("MatchOne.dem"), downloads_ / "MatchOne (2).dem");

  // The plain name plus counters 1 to 99 make up the 100 names; (3) is merely written again.
  for (int i = 2; i <= 99; ++i) touch("MatchOne (" + std::to_string(i) + ").dem");
  EXPECT_FALSE(request_name("MatchOne.dem")) << "all 100 names are taken";
  fs::remove(downloads_ / "MatchOne (99).dem");
  EXPECT_EQ(request_name("MatchOne.dem"), downloads_ / "MatchOne (99).dem");
}

TEST_F(DownloadPolicy, OnlyTheServiceMayDownload) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // Hosts match exactly, so the cdn subdomain is refused. Port 443 is the https default and
  // changes nothing, while 8443 makes another origin. A blob URL is judged by the origin inside
  // it.
  const Case cases[] = {
      {"https://mavren.example/demos/1", true},
      {"https://mavren.example:443/demos/1", true},
      {"https://api.mavren.example/v1/demos/1/file", true},
      {"blob:https://mavren.example/2b1e9d5c-8f7a-4c1e-9d5c-8f7a4c1e9d5c", true},
      {"http://api.mavren.example/v1/demos/1/file", false},
      {"http://mavren.example/demos/1", false},
      {"https://cdn.mavren.example/demos/1", false},
      {"https://mavren.example:8443/demos/1", false},
      {"https://evil.example/demos/1", false},
      {"data:text/plain,hello", false},
      {"not a url", false},
      {"", false},
  };
  // The name is always an acceptable one, so only the URL can decide the outcome.
  for (const auto& c : cases) EXPECT_EQ(request(c.url, "demo.dem").has_value(), c.allowed) << c.url;
}

TEST_F(DownloadPolicy, CancelledWithoutADownloadsFolder) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_FALSE(request_name("demo.dem"));
  }
  // Something that is not a folder sits where Downloads should be.
  fs::create_directories(downloads_.parent_path());
  // The parent folder has to exist by now: otherwise this open would fail silently, leaving
  // Downloads merely missing, a case the policy handles by creating it.
  std::ofstream(downloads_) << "x";
  EXPECT_FALSE(request_name("demo.dem"));
}

TEST(UniqueDownloadPath, OnlyAnAbsentNameIsFree) {
  testsupport::TempDir tmp;
  // A dangling link still occupies its name: writing there would go through it.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "demo.dem");
  fs::create_directory(tmp.path() / "demo (1).dem");
  // The link holds the plain name and the directory holds (1), so the first free counter is 2.
  EXPECT_EQ(mavren::unique_download_path(tmp.path(), "demo", "dem"), tmp.path() / "demo (2).dem");
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));

  // A name whose status cannot be read (too long for the file system) is never taken as free.
  EXPECT_FALSE(mavren::unique_download_path(tmp.path(), std::string(300, 'a'), "dem"));
  // Below a regular file nothing can be read either.
  std::ofstream(tmp.path() / "file") << "x";
  // The lookup fails with ENOTDIR, which std::filesystem::exists reports as plain absence, so an
  // exists check alone would take this name as free.
  EXPECT_FALSE(mavren::unique_download_path(tmp.path() / "file", "demo", "dem"));
}

}  // namespace
