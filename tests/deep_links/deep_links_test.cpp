// The pure parts of the deep-link router, the navigation guard, the
// external-link allow-list and the download policy; downloads against a real
// temporary Downloads folder.
#include "deep_links/deep_links.h"
#include "downloads/downloads.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>

#include "support/paths.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;
using mavren::DeepLinkRoute;
using testsupport::ScopedEnv;

namespace {

mavren::ServiceConfig test_config() {
  mavren::ServiceConfig c;
  c.site_url = "https://mavren.example";
  c.api_url = "https://api.mavren.example";
  return c;
}

TEST(DeepLinks, MarketPaths) {
  struct Case {
    std::string_view value;
    bool market;
  };
  const Case cases[] = {
      {"/market", true},
      {"/market/sell?item=42", true},
      {"/market/sell?item=007", true},
      {"/market/sell?item=1234567890", true},
      {"/market/sell?item=0000000001", true},
      {"/market/sell?item=0000000000", false},
      {"/market/sell?item=0", false},
      {"/market/sell?item=12345678901", false},
      {"/market/sell?item=12a", false},
      {"/market/sell?item=", false},
      {"/market/sell?item=-1", false},
      {"/market/sell?item=4 2", false},
      {"/market/sell?item=\xd9\xa4", false},  // ARABIC-INDIC DIGIT FOUR is no ASCII digit
      {"/market/sell?item=42&x=1", false},
      {"/market/", false},
      {"/markets", false},
      {"/Market", false},
      {"/market ", false},
      {"market", false},
      {"", false},
      {"//evil.example/market", false},
      {"/market/../admin", false},
      {"/market/sell", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mavren::is_market_path(c.value), c.market) << c.value;
}

TEST(DeepLinks, Routes) {
  using K = DeepLinkRoute::Kind;
  struct Case {
    std::string_view url;
    K kind;
    std::string_view target;
  };
  const Case cases[] = {
      {"mavren://open?path=/market", K::Market, "https://mavren.example/market"},
      {"mavren://open/?path=%2Fmarket", K::Market, "https://mavren.example/market"},
      {"mavren://open?path=/market/sell?item=42", K::Market, "https://mavren.example/market/sell?item=42"},
      {"mavren://open?path=%2Fmarket%2Fsell%3Fitem%3D42", K::Market,
       "https://mavren.example/market/sell?item=42"},
      {"mavren://open?path=/market/sell?item=007", K::Market, "https://mavren.example/market/sell?item=007"},
      {"mavren://open?path=/market&", K::Market, "https://mavren.example/market"},
      {"mavren://open?&&path=/market", K::Market, "https://mavren.example/market"},
      {"MAVREN://open?path=/market", K::Market, "https://mavren.example/market"},
      {"mavren://open:?path=/market", K::Market,
       "https://mavren.example/market"},  // an empty port is no port
      {"mavren://open?path=/market/sell?item=0000000000", K::Rejected, ""},
      {"mavren://open?path=/market/sell?item=12345678901", K::Rejected, ""},
      {"mavren://open?path=/market/sell?item=12a", K::Rejected, ""},
      {"mavren://open?path=/market&path=/market", K::Rejected, ""},
      {"mavren://open?path=/market&x=1", K::Rejected, ""},
      {"mavren://open?path=/market#top", K::Rejected, ""},
      {"mavren://open?path=/market#", K::Rejected, ""},
      {"mavren://open:1?path=/market", K::Rejected, ""},
      {"mavren://open/x?path=/market", K::Rejected, ""},
      {"mavren://open//?path=/market", K::Rejected, ""},
      {"mavren://user@open?path=/market", K::Rejected, ""},
      {"mavren://:secret@open?path=/market", K::Rejected, ""},
      {"mavren://OPEN?path=/market", K::Rejected, ""},
      {"mavren://open", K::Rejected, ""},
      {"mavren://open?path", K::Rejected, ""},
      {"mavren://open?PATH=/market", K::Rejected, ""},
      {"mavren://open?path=/market+", K::Rejected, ""},  // '+' reads as a space
      {"mavren://open?path=https://evil.example/market", K::Rejected, ""},
      {"mavren:open?path=/market", K::Rejected, ""},
      {"mavren:///open?path=/market", K::Rejected, ""},
      {"mavren-app://open?path=/market", K::Rejected, ""},
      {"https://open?path=/market", K::Rejected, ""},
      {"mavren://auth/anything", K::SignIn, ""},
      {"mavren://auth?code=abc&state=def", K::SignIn, ""},
      {"mavren://auth", K::SignIn, ""},
      {"MAVREN://auth/callback", K::SignIn, ""},
      {"mavren://AUTH/callback", K::Rejected, ""},
      {"mavren:auth", K::Rejected, ""},
      {"mavren://evil/?path=/market", K::Rejected, ""},
      {"", K::Rejected, ""},
      {"not a link", K::Rejected, ""},
      {"mavren://op en?path=/market", K::Rejected, ""},
  };
  const auto config = test_config();
  for (const auto& c : cases) {
    auto route = mavren::route_deep_link(config, c.url);
    EXPECT_EQ(route.kind, c.kind) << c.url;
    EXPECT_EQ(route.target, c.target) << c.url;
  }
}

TEST(DeepLinks, MarketTargetThatCannotBeBuiltIsRejected) {
  auto config = test_config();
  config.site_url = "not an origin";
  EXPECT_EQ(mavren::route_deep_link(config, "mavren://open?path=/market").kind,
            DeepLinkRoute::Kind::Rejected);
}

TEST(Navigation, AllowList) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"mavren-app://localhost/index.html", true},
      {"mavren-app://localhost/updating.html?x=1#y", true},
      {"MAVREN-APP://localhost/at/all", true},
      {"mavren-app://LOCALHOST/at/all", false},
      // Our scheme's own origin only: another host of it, or an http server
      // on a loopback name, is nothing of ours.
      {"mavren-app://anything/at/all", false},
      {"mavren-app://localhost.evil.example/index.html", false},
      {"http://mavren-app.localhost/index.html", false},
      {"http://mavren-app.localhost:1430/updating.html?lang=en", false},
      {"http://MAVREN-APP.LOCALHOST/", false},
      {"https://mavren-app.localhost/index.html", false},
      {"http://sub.mavren-app.localhost/", false},
      {"http://localhost/index.html", false},
      {"https://steamcommunity.com/openid/login?openid.mode=checkid_setup", true},
      {"https://steamcommunity.com/openid/", true},
      {"https://STEAMCOMMUNITY.com/openid/login", true},
      {"https://steamcommunity.com/openid", false},
      {"https://steamcommunity.com/openidx/login", false},
      {"https://steamcommunity.com/market/", false},
      {"https://steamcommunity.com/", false},
      {"https://www.steamcommunity.com/openid/login", false},
      {"http://steamcommunity.com/openid/login", false},
      {"https://mavren.example", true},
      {"https://mavren.example/market?x=1#y", true},
      {"https://mavren.example:443/market", true},
      {"https://MAVREN.example/", true},
      {"http://mavren.example/", false},
      {"https://www.mavren.example/", false},
      {"https://mavren.example:8443/", false},
      {"https://mavren.example.evil.example/", false},
      {"https://api.mavren.example/v1/me", true},
      {"http://api.mavren.example/v1/me", false},
      {"https://discord.com/", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>hi</p>", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"mavren.example/market", false},
  };
  const auto config = test_config();
  for (const auto& c : cases) EXPECT_EQ(mavren::is_allowed_navigation(config, c.url), c.allowed) << c.url;
}

TEST(ExternalLinks, EveryDomainRow) {
  const std::string domains[] = {"discord.com",  "discord.gg", "steamcommunity.com", "steampowered.com",
                                 "steamdb.info", "faceit.com", "faceitfinder.com",   "csstats.gg"};
  for (const auto& d : domains) {
    std::string upper;
    for (char ch : d) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    struct Case {
      std::string url;
      std::optional<std::string> href;  // the normalised link handed on, none when refused
    };
    const Case cases[] = {
        {"https://" + d, "https://" + d + "/"},
        {"https://" + d + "/some/page?q=1#frag", "https://" + d + "/some/page?q=1#frag"},
        {"https://www." + d + "/x", "https://www." + d + "/x"},
        {"https://a.b." + d + "/", "https://a.b." + d + "/"},
        {"https://" + upper + "/Path", "https://" + d + "/Path"},
        {"HTTPS://WWW." + upper, "https://www." + d + "/"},
        {"https://" + d + ":8443/x", "https://" + d + ":8443/x"},
        {"https://" + d + ":443/x", "https://" + d + "/x"},
        {"http://" + d + "/", std::nullopt},
        {"http://www." + d + "/", std::nullopt},
        {"wss://" + d + "/", std::nullopt},
        {"https://user@" + d + "/", std::nullopt},
        {"https://user:pass@" + d + "/", std::nullopt},
        {"https://:pass@" + d + "/", std::nullopt},
        {"https://evil" + d + "/", std::nullopt},
        {"https://" + d + ".evil.example/", std::nullopt},
        {"https://" + d + "x/", std::nullopt},
    };
    for (const auto& c : cases) {
      auto url = mavren::is_allowed_external_url(c.url);
      ASSERT_EQ(url.has_value(), c.href.has_value()) << c.url;
      if (url) {
        EXPECT_EQ(url->href(), *c.href) << c.url;
      }
    }
  }
}

TEST(ExternalLinks, RefusesOtherLinks) {
  for (std::string_view text :
       {"", "discord.com", "//discord.com/", "https://", "https//discord.com", "mailto:a@discord.com",
        "https://mavren.example/", "https://[::1]/", "https://127.0.0.1/", "https://com/", "https://gg/",
        "https://discord.co/", "https://xn--discord.com/", "https://steamcommunity.com@evil.example/",
        "https://evil.example/?discord.com", "https://evil.example/#.discord.com",
        "https://evil.example\\.discord.com"}) {
    EXPECT_FALSE(mavren::is_allowed_external_url(text)) << text;
  }
}

TEST(Downloads, SanitizeKeepsOnlySafeCharacters) {
  struct Case {
    std::string_view in, out;
  };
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
    bool proceed = mavren::on_webview_download(config_, e);
    if (!proceed) return std::nullopt;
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

  testsupport::TempDir tmp_;
  ScopedEnv home_, config_home_;
  fs::path downloads_;
  mavren::ServiceConfig config_ = test_config();
};

TEST_F(DownloadPolicy, NamesAreCleanedOrCancelled) {
  struct Case {
    std::string proposed;
    std::optional<std::string> saved_as;
  };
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
    ASSERT_TRUE(saved) << c.proposed;
    EXPECT_EQ(*saved, downloads_ / *c.saved_as) << c.proposed;
  }
  EXPECT_FALSE(request("https://mavren.example/x", std::nullopt));
}

TEST_F(DownloadPolicy, TakenNamesGetACounter) {
  ASSERT_FALSE(fs::exists(downloads_));
  EXPECT_EQ(request_name("Match One.DEM"), downloads_ / "MatchOne.dem");
  EXPECT_TRUE(fs::is_directory(downloads_)) << "a missing Downloads folder is created";
  touch("MatchOne.dem");
  EXPECT_EQ(request_name("Match One.DEM"), downloads_ / "MatchOne (1).dem");
  touch("MatchOne (1).dem");
  touch("MatchOne (3).dem");
  EXPECT_EQ(request_name("MatchOne.dem"), downloads_ / "MatchOne (2).dem");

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
  std::ofstream(downloads_) << "x";
  EXPECT_FALSE(request_name("demo.dem"));
}

TEST(UniqueDownloadPath, OnlyAnAbsentNameIsFree) {
  testsupport::TempDir tmp;
  // A dangling link still occupies its name: writing there would go through it.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "demo.dem");
  fs::create_directory(tmp.path() / "demo (1).dem");
  EXPECT_EQ(mavren::unique_download_path(tmp.path(), "demo", "dem"), tmp.path() / "demo (2).dem");
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));

  // A name whose status cannot be read (too long for the file system) is never taken as free.
  EXPECT_FALSE(mavren::unique_download_path(tmp.path(), std::string(300, 'a'), "dem"));
  // Below a regular file nothing can be read either.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(mavren::unique_download_path(tmp.path() / "file", "demo", "dem"));
}

}  // namespace
