// The pure parts of the deep-link router, the navigation guard and the
// external-link allow-list.
#include "deep_links/deep_links.h"

#include <gtest/gtest.h>

#include "support/example_config.h"

using mavren::DeepLinkRoute;

namespace {

TEST(DeepLinks, MarketPaths) {
  struct Case {
    std::string_view value;
    bool market;
  };
  // Two forms pass: exactly "/market", or "/market/sell?item=" followed by one to ten ASCII digits
  // that are not all zero. So "0000000001" is accepted with its ten digits, "0000000000" fails as
  // zero and "12345678901" fails with eleven. Nothing is trimmed, lowered or resolved first, which
  // is why a trailing space, "/Market" and ".." are refused.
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
  // The target is the full address to load for a market link, and is expected to be empty for the
  // other two kinds.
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
  const auto config = testsupport::example_service_config();
  for (const auto& c : cases) {
    auto route = mavren::route_deep_link(config, c.url);
    EXPECT_EQ(route.kind, c.kind) << c.url;
    // Checked for rejected and sign-in links too, so neither can carry an address that a caller
    // might load.
    EXPECT_EQ(route.target, c.target) << c.url;
  }
}

TEST(DeepLinks, MarketTargetThatCannotBeBuiltIsRejected) {
  auto config = testsupport::example_service_config();
  // The link itself is one that the table above accepts, so the rejection can only come from the
  // site address. An unusable base has to end as Rejected, not as a market route without a proper
  // target.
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
  const auto config = testsupport::example_service_config();
  for (const auto& c : cases) EXPECT_EQ(mavren::is_allowed_navigation(config, c.url), c.allowed) << c.url;
}

TEST(ExternalLinks, EveryDomainRow) {
  // Every row runs through the same cases below, so a domain added here gets all of the checks for
  // subdomains, ports, schemes and lookalikes.
  const std::string domains[] = {"discord.com",  "discord.gg", "steamcommunity.com", "steampowered.com",
                                 "steamdb.info", "faceit.com", "faceitfinder.com",   "csstats.gg"};
  for (const auto& d : domains) {
    std::string upper;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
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
      // This has to be an ASSERT: it leaves the test when only one side has a value, so the
      // dereference of c.href below never meets an empty optional.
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

}  // namespace
