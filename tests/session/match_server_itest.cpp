// The match-server lookup over real HTTP against the fake service on
// loopback, with the websocket cookie in the headless launcher's cookie jar:
// every status of the lookup's table with its sentence, the one header the
// request carries, and the cookie's own roads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "session/session.h"
#include "support/fake_service.h"
#include "support/headless_launcher.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using testsupport::FakeService;
using testsupport::free_loopback_port;
using Answer = FakeService::Answer;

namespace {

// Exercises session::find_match_server by scripting one GET route of the fake service and
// comparing the returned address or sentence. The lookup checks the match id, reads the websocket
// cookie from the launcher's jar and sends its value as a bearer token. A bad id, a missing cookie
// or a cookie value unfit for a header ends it before any request. Tests therefore set the cookie
// before they look up, and check the recorded hits to tell an early stop from a refusal by the
// service.
constexpr const char* kMatch = "mt_Ab3-_x9Zq0Lk";
// Built by the fake service's own helper from kMatch, which must stay a valid id, here with 12
// characters after the prefix; otherwise the lookup would stop before it reached this route.
const std::string kPath = FakeService::match_server_path(kMatch);

// Each test gets its own service, launcher and cookie jar, so a test starts with no cookie and no
// recorded hits.
class MatchServer : public ::testing::Test {
 protected:
  MatchServer() : service_(free_loopback_port(), free_loopback_port()) {
    EXPECT_TRUE(service_.start());
    testsupport::LauncherOptions options = testsupport::options_for(service_);
    launcher_ = std::make_unique<testsupport::HeadlessLauncher>(options);
    config_ = testsupport::config_for(service_);
  }

  // Nothing of the lookup reaches the log: no cookie, no status.
  void TearDown() override {
    const std::string log = launcher_->log_text();
    // The id is searched for as well as the cookie and part of the route, so a new test should use
    // these same values to be covered.
    for (const char* secret : {"ws-cookie", "socket/matches", kMatch})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  framework::Window main() { return launcher_->main_window(); }
  // Takes the name, because the tests need to place other cookies beside the right one. The host
  // is fixed to the service's.
  void set_cookie(std::string name, std::string value) {
    launcher_->be().set_cookie(framework::Cookie{std::move(name), std::move(value), "127.0.0.1", "/"});
  }
  // The default id is the one kPath was built from; another valid id would ask for a different
  // route.
  util::Result<std::string> lookup(const std::string& id = kMatch) {
    return session::find_match_server(main(), config_, id);
  }

  FakeService service_;
  std::unique_ptr<testsupport::HeadlessLauncher> launcher_;
  mavren::ServiceConfig config_;
};

TEST_F(MatchServer, EachAnswerGivesItsSentence) {
  // Only a 200 has its body read for an address, and the address must be a single string. The 403
  // row carries the ban code but gets the same sentence as a 404, unlike on the game-token route.
  // Statuses without a sentence of their own, a 201 with a valid body among them, count as
  // unreachable.
  const struct {
    const char* name;
    Answer answer;
    const char* sentence;  // nullptr: the address
  } cases[] = {
      {"200", {.body = R"({"address":"10.0.0.7:27015"})"}, nullptr},
      {"200 with other members", {.body = R"({"id":1,"address":"10.0.0.7:27015"})"}, nullptr},
      {"200 array form", {.body = R"(["10.0.0.7:27015"])"}, nullptr},
      {"200 without address", {.body = R"({"server":"10.0.0.7:27015"})"}, session::UNEXPECTED_ANSWER},
      {"200 address not a string", {.body = R"({"address":27015})"}, session::UNEXPECTED_ANSWER},
      {"200 address twice",
       {.body = R"({"address":"10.0.0.7:27015","address":"10.0.0.8:27015"})"},
       session::UNEXPECTED_ANSWER},
      {"200 trailing text", {.body = R"({"address":"10.0.0.7:27015"} x)"}, session::UNEXPECTED_ANSWER},
      {"200 HTML", {.body = "<html></html>", .content_type = "text/html"}, session::UNEXPECTED_ANSWER},
      {"200 cut mid-body",
       {.body = R"({"address":"10.0.0.7:27015"})", .drop_after = 8},
       session::UNEXPECTED_ANSWER},
      {"200 body over 64 KiB",
       {.body = R"({"address":"10.0.0.7:27015","pad":")" + std::string(70000, 'x') + "\"}"},
       session::UNEXPECTED_ANSWER},
      {"201 with a valid body",
       {.status = 201, .body = R"({"address":"10.0.0.7:27015"})"},
       session::UNREACHABLE},
      {"301", {.status = 301, .headers = {{"Location", "/valid"}}}, session::UNREACHABLE},
      {"302", {.status = 302, .headers = {{"Location", "/valid"}}}, session::UNREACHABLE},
      {"401", {.status = 401}, session::SIGN_IN_TO_JOIN},
      {"403", {.status = 403, .body = R"({"code":"game_banned"})"}, session::MATCH_UNAVAILABLE},
      {"404", {.status = 404}, session::MATCH_UNAVAILABLE},
      {"409", {.status = 409}, session::MATCH_SERVER_NOT_READY},
      {"429", {.status = 429}, session::TOO_MANY_ATTEMPTS},
      {"400", {.status = 400}, session::UNREACHABLE},
      {"500", {.status = 500}, session::UNREACHABLE},
      {"503", {.status = 503}, session::UNREACHABLE},
  };
  service_.answer("GET", "/valid", {.body = R"({"address":"10.0.0.9:27015"})"});
  set_cookie("jwt_websocket_session", "ws-cookie");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer("GET", kPath, c.answer);
    auto r = lookup();
    if (!c.sentence) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, "10.0.0.7:27015");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.sentence);
    }
  }
  EXPECT_TRUE(service_.hits("/valid").empty());  // no redirect was followed

  // No answer at all.
  service_.stop();
  // The cookie is still in the jar, so this failure comes from the connection.
  auto r = lookup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, session::UNREACHABLE);
}

TEST_F(MatchServer, SendsTheWebsocketCookieAsBearerAndNoLauncherHeader) {
  // A decoy: the lookup must pick the websocket cookie although the session cookie was set first.
  set_cookie("jwt_session", "session-cookie");
  set_cookie("jwt_websocket_session", "ws-cookie");
  // Unlike a scripted answer, this route checks the bearer against its last argument, so the
  // success below already depends on the right value being sent.
  service_.serve_match_server(kMatch, "10.0.0.7:27015", "ws-cookie");
  auto r = lookup();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "10.0.0.7:27015");
  auto hits = service_.hits(kPath);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].method, "GET");
  EXPECT_EQ(hits[0].query, "");
  const auto& h = hits[0].headers;
  EXPECT_EQ(h.at("authorization"), "Bearer ws-cookie");
  for (const char* name : {"x-mavren-launcher-key", "x-mavren-launcher-version", "cookie"})
    EXPECT_EQ(h.count(name), 0u) << name;

  // The fake service's own route refuses another bearer.
  service_.serve_match_server(kMatch, "10.0.0.7:27015", "another");
  // The refusal ends in the same sentence as the 401 row of the table.
  EXPECT_EQ(lookup().error().message, session::SIGN_IN_TO_JOIN);
}

TEST_F(MatchServer, WithoutTheWebsocketCookieNothingIsAsked) {
  set_cookie("jwt_session", "session-cookie");
  // The longer name must not be taken for the real one. With no match, the sentence differs from
  // the one for a bearer that the service refused.
  set_cookie("jwt_websocket_session_x", "ws-cookie");
  auto r = lookup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, session::SIGN_IN_AGAIN);
  // A cookie value the client refuses as a header fails like no answer.
  set_cookie("jwt_websocket_session", "ws-cookie\r\nX-Injected: 1");
  // The cookie is now found, so the lookup gets further and fails when the request is built, still
  // with no hit on the route.
  r = lookup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, session::UNREACHABLE);
  EXPECT_TRUE(service_.hits(kPath).empty());
}

TEST_F(MatchServer, AnInvalidIdIsNeverSent) {
  set_cookie("jwt_websocket_session", "ws-cookie");
  std::atomic<int> requests{0};
  // Counts requests to whatever path they go. Looking at the hits of kPath would miss these, since
  // a malformed id could lead to another path. The counter is atomic because the callback may run
  // on a different thread from the test.
  service_.on_hit([&](const FakeService::Hit&) { ++requests; });
  // Path steps, query and fragment marks, a capital prefix, and 11 characters instead of 12. The
  // sentence is the same as for a 403 or 404, so only the counter shows that nothing was asked.
  for (const char* id : {"mt_../../v2/xx", "mt_abc?d=1#xyz", "MT_abcdefghijkl", "mt_abcdefghijk"}) {
    auto r = lookup(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, session::MATCH_UNAVAILABLE);
  }
  EXPECT_EQ(requests.load(), 0);
}

}  // namespace
