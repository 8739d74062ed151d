// The game token and the game-access check over real HTTP against the fake
// service on loopback, with the session cookie in the headless launcher's
// cookie jar: every status of the token table with its sentence, the strict
// reader of the answer, bodies that fail in each way, the headers each route
// carries, and the cookie reading's own roads.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "identity/identity.h"
#include "session/session.h"
#include "support/fake_service.h"
#include "support/headless_launcher.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using testsupport::FakeService;
using testsupport::free_loopback_port;
using Answer = FakeService::Answer;

namespace {

// Drives the session client end to end: a test scripts the fake service's answer for a route,
// calls the client, then checks the returned value or sentence and the requests the service
// recorded. The fixture owns the service, the launcher with its cookie jar and the config that
// points the client at the service. Token tests put a cookie in the jar first, because without one
// the client stops before it sends anything. The access check takes its token as an argument and
// needs no cookie. The closing environment test uses neither service nor fixture.
constexpr const char* kTokenPath = "/v2/users/launcher/game-token";
constexpr const char* kAccessPath = "/v2/launcher/access";
// This body and kSession hold the same three values and must change together, since the success
// rows compare the whole session. The number is bare and the id is quoted because the reader
// refuses either in the other's form.
const std::string kValid = R"({"token":"game-tok","expires_in":3600,"steam64":"76561198000000001"})";
const session::GameSession kSession{"game-tok", 3600, "76561198000000001"};

// GoogleTest builds a new fixture for each test, so cookies, scripted answers and recorded hits do
// not carry over from one test to the next.
class GameToken : public ::testing::Test {
 protected:
  // A constructor cannot use the ASSERT macros, which return from the function, so a failed start
  // is recorded here and construction goes on.
  GameToken() : service_(free_loopback_port(), free_loopback_port()) {
    EXPECT_TRUE(service_.start());
    testsupport::LauncherOptions options = testsupport::options_for(service_);
    launcher_ = std::make_unique<testsupport::HeadlessLauncher>(options);
    config_ = testsupport::config_for(service_);
  }

  // Nothing of a request reaches the log: no cookie, token or launcher key.
  void TearDown() override {
    // Runs after each test body, while the launcher still exists. Only the strings listed here are
    // searched for, so a new test gets this check for its cookie or token when it uses one of
    // these values.
    const std::string log = launcher_->log_text();
    for (const char* secret : {"cookie-value", "game-tok", testsupport::kLauncherKey, "X-Injected"})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }

  framework::Window main() { return launcher_->main_window(); }
  // The default domain is the service's own host, the one for which the client accepts a cookie. A
  // second call with the same name does not replace the first cookie: the earlier one is still the
  // one sent, as CookieRoads shows, so a test that wants a new value deletes the old one first.
  void set_session_cookie(std::string value, std::string domain = "127.0.0.1") {
    launcher_->be().set_cookie(framework::Cookie{"jwt_session", std::move(value), std::move(domain), "/"});
  }
  // Called from the test's own thread. On the launcher's main thread the cookie read fails with
  // COOKIE_UNREADABLE instead.
  util::Result<session::GameSession> token() { return session::request_game_token(main(), config_); }
  // Folds both outcomes into one string, so an unexpected success shows up as a plain mismatch
  // instead of a read of an error that is not there.
  std::string token_sentence() {
    auto r = token();
    return r ? std::string("(a session)") : r.error().message;
  }

  // Members are destroyed in reverse order, so the launcher goes before the service that its
  // options were made from.
  FakeService service_;
  std::unique_ptr<testsupport::HeadlessLauncher> launcher_;
  mavren::ServiceConfig config_;
};

// Fields that a row leaves out of answer keep their defaults. The rows that set only a body rely
// on the default status being 200.
struct TokenCase {
  const char* name;
  Answer answer;
  const char* sentence;  // nullptr: the valid session
};

// The JSON is well formed and pad is just an extra key, which the reader otherwise ignores, so
// size is the only ground for refusal. With 70000 bytes of padding the body is 70061 bytes, above
// the limit of 65536.
std::string big_json(size_t bytes) {
  return R"({"token":"game-tok","expires_in":3600,"steam64":"7","pad":")" + std::string(bytes, 'x') + "\"}";
}

// The status picks the sentence first, and the body matters only for 200 and 403. The 401 row
// carries the ban code and still asks for a new sign-in, and the 201 row carries a valid session
// and still counts as unreachable.
TEST_F(GameToken, EachAnswerGivesItsSentence) {
  // In the 200 rows each of the three fields must appear once with the right type, or the answer
  // must be an array of exactly three. The overflow row is 2^64, one more than the field can hold.
  // The mid-body row announces 40 bytes more than it sends. In the 403 rows only an object whose
  // code is exactly game_banned, read whole and within the size limit, gives the ban sentence;
  // each other body falls back to the general refusal.
  const std::vector<TokenCase> cases = {
      {"200 object", {.body = kValid}, nullptr},
      {"200 array", {.body = R"(["game-tok",3600,"76561198000000001"])"}, nullptr},
      {"200 with an extra key",
       {.body =
            R"({"steam64":"76561198000000001","extra":[1,{"a":2}],"expires_in":3600,"token":"game-tok"})"},
       nullptr},
      {"200 white space after", {.body = kValid + " \r\n\t "}, nullptr},
      {"200 expires_in as a string",
       {.body = R"({"token":"t","expires_in":"3600","steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 expires_in negative",
       {.body = R"({"token":"t","expires_in":-1,"steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 expires_in fraction",
       {.body = R"({"token":"t","expires_in":3600.5,"steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 expires_in past 2^64-1",
       {.body = R"({"token":"t","expires_in":18446744073709551616,"steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 token missing", {.body = R"({"expires_in":1,"steam64":"7"})"}, session::UNEXPECTED_ANSWER},
      {"200 steam64 missing", {.body = R"({"token":"t","expires_in":1})"}, session::UNEXPECTED_ANSWER},
      {"200 token twice",
       {.body = R"({"token":"t","token":"u","expires_in":1,"steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 token a number",
       {.body = R"({"token":5,"expires_in":1,"steam64":"7"})"},
       session::UNEXPECTED_ANSWER},
      {"200 steam64 a number",
       {.body = R"({"token":"t","expires_in":1,"steam64":7})"},
       session::UNEXPECTED_ANSWER},
      {"200 trailing text", {.body = kValid + "x"}, session::UNEXPECTED_ANSWER},
      {"200 byte order mark", {.body = "\xEF\xBB\xBF" + kValid}, session::UNEXPECTED_ANSWER},
      {"200 array of two", {.body = R"(["t",1])"}, session::UNEXPECTED_ANSWER},
      {"200 array of four", {.body = R"(["t",1,"7","x"])"}, session::UNEXPECTED_ANSWER},
      {"200 a string", {.body = R"("token")"}, session::UNEXPECTED_ANSWER},
      {"200 HTML", {.body = "<html>hi</html>", .content_type = "text/html"}, session::UNEXPECTED_ANSWER},
      {"200 empty", {.body = ""}, session::UNEXPECTED_ANSWER},
      {"200 nested past the depth bound",
       {.body = std::string(100000, '[') + std::string(100000, ']')},
       session::UNEXPECTED_ANSWER},
      {"200 body over 64 KiB", {.body = big_json(70000)}, session::UNEXPECTED_ANSWER},
      {"200 body over 64 KiB, length not announced",
       {.body = big_json(70000), .drip_piece = 8192, .chunked = true},
       session::UNEXPECTED_ANSWER},
      {"200 connection closed mid-body",
       {.body = kValid, .announced_length = kValid.size() + 40},
       session::UNEXPECTED_ANSWER},
      {"200 cut after ten bytes", {.body = kValid, .drop_after = 10}, session::UNEXPECTED_ANSWER},
      {"401", {.status = 401, .body = R"({"code":"game_banned"})"}, session::SIGN_IN_AGAIN},
      {"403 ban", {.status = 403, .body = R"({"code":"game_banned","detail":"x"})"}, session::GAME_BANNED},
      {"403 ban code in capitals",
       {.status = 403, .body = R"({"code":"GAME_BANNED"})"},
       session::ACCOUNT_REFUSED},
      {"403 another code", {.status = 403, .body = R"({"code":"suspended"})"}, session::ACCOUNT_REFUSED},
      {"403 code not a string", {.status = 403, .body = R"({"code":1})"}, session::ACCOUNT_REFUSED},
      {"403 without a code",
       {.status = 403, .body = R"({"message":"game_banned"})"},
       session::ACCOUNT_REFUSED},
      {"403 an array", {.status = 403, .body = R"(["game_banned"])"}, session::ACCOUNT_REFUSED},
      {"403 HTML",
       {.status = 403, .body = "<html>game_banned</html>", .content_type = "text/html"},
       session::ACCOUNT_REFUSED},
      {"403 empty", {.status = 403, .body = ""}, session::ACCOUNT_REFUSED},
      {"403 ban cut mid-body",
       {.status = 403, .body = R"({"code":"game_banned"})", .drop_after = 12},
       session::ACCOUNT_REFUSED},
      {"403 ban past 64 KiB",
       {.status = 403, .body = R"({"code":"game_banned","pad":")" + std::string(70000, 'x') + "\"}"},
       session::ACCOUNT_REFUSED},
      {"409", {.status = 409}, session::LINK_STEAM},
      {"426", {.status = 426}, session::UPDATE_LAUNCHER},
      {"429", {.status = 429}, session::TOO_MANY_STARTS},
      {"201 with a valid body", {.status = 201, .body = kValid}, session::UNREACHABLE},
      {"204", {.status = 204}, session::UNREACHABLE},
      {"301", {.status = 301, .headers = {{"Location", "/elsewhere"}}}, session::UNREACHABLE},
      {"302 to a valid answer", {.status = 302, .headers = {{"Location", "/valid"}}}, session::UNREACHABLE},
      {"400", {.status = 400}, session::UNREACHABLE},
      {"404", {.status = 404, .body = "not found", .content_type = "text/plain"}, session::UNREACHABLE},
      {"500", {.status = 500}, session::UNREACHABLE},
      {"503", {.status = 503}, session::UNREACHABLE},
  };
  // The target of the 302 row is a working answer to GET, the method a client commonly switches to
  // when it follows a 302 after a POST. Following it would therefore return a session and leave a
  // hit.
  service_.answer("GET", "/valid", {.body = kValid});
  set_session_cookie("cookie-value");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripting the same route again replaces its answer, so each pass sees only its own row.
    service_.answer("POST", kTokenPath, c.answer);
    auto r = token();
    // ASSERT ends the whole test at the first row with the wrong kind of result, because reading
    // the value or error would make no sense after that. The trace names the row.
    if (!c.sentence) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, kSession);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.sentence);
    }
  }
  // No redirect was followed.
  EXPECT_TRUE(service_.hits("/valid").empty());
}

TEST_F(GameToken, ReadsTheWholeRangeOfExpiresIn) {
  set_session_cookie("c");
  // In the array form, position gives the meaning: token, expires_in, steam64. The number is
  // 2^64-1, the largest accepted value. The empty token and the id without digits pass too,
  // because the reader checks types and not contents.
  service_.answer("POST", kTokenPath, {.body = R"(["",18446744073709551615,"not digits"])"});
  auto r = token();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (session::GameSession{"", UINT64_MAX, "not digits"}));
}

TEST_F(GameToken, SendsTheCookieAndTheLauncherHeadersButNoAuthorization) {
  set_session_cookie("cookie-value");
  service_.answer("POST", kTokenPath, {.body = kValid});
  ASSERT_TRUE(token());
  auto hits = service_.hits(kTokenPath);
  // Exactly one hit also shows that the client did not repeat the request.
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0].headers;
  EXPECT_EQ(hits[0].method, "POST");
  EXPECT_EQ(hits[0].body, "");
  // A missing header makes at() throw, which GoogleTest reports as a failure of this test. Headers
  // that must be absent are checked with count() instead.
  EXPECT_EQ(h.at("cookie"), "jwt_session=cookie-value");
  EXPECT_EQ(h.at("x-mavren-launcher-key"), testsupport::kLauncherKey);
  EXPECT_EQ(h.at("x-mavren-launcher-version"), std::string(mavren::LAUNCHER_VERSION));
  EXPECT_EQ(h.count("authorization"), 0u);
  EXPECT_EQ(h.count("content-type"), 0u) << "a request without a body names no content type";
}

// An empty cookie differs from a missing one. Both end in the same sentence here, but this one
// comes from the service's 401, which the single recorded hit proves.
TEST_F(GameToken, AnEmptyCookieIsSentAsItIs) {
  set_session_cookie("");
  service_.answer("POST", kTokenPath, {.status = 401});
  EXPECT_EQ(token_sentence(), session::SIGN_IN_AGAIN);
  auto hits = service_.hits(kTokenPath);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].headers.at("cookie"), "jwt_session=");
}

TEST_F(GameToken, CookieRoads) {
  service_.answer("POST", kTokenPath, {.body = kValid});
  // None at all, or only one for another host or under another name.
  EXPECT_EQ(token_sentence(), session::SIGN_IN_AGAIN);
  // Three near misses: the right name for another host, the name in capitals, and a longer name
  // that begins with the right one. The host and the whole name must match, with case, so the jar
  // counts as having no session cookie and no request goes out.
  launcher_->be().set_cookie(framework::Cookie{"jwt_session", "elsewhere", "api.mavren.example", "/"});
  launcher_->be().set_cookie(framework::Cookie{"JWT_SESSION", "capitals", "127.0.0.1", "/"});
  launcher_->be().set_cookie(framework::Cookie{"jwt_session_old", "longer", "127.0.0.1", "/"});
  EXPECT_EQ(token_sentence(), session::SIGN_IN_AGAIN);
  EXPECT_TRUE(service_.hits(kTokenPath).empty());
  // The first of two that apply is the one sent.
  set_session_cookie("first");
  // Does not overwrite the first cookie. The jar now holds two that match, and the client takes
  // the earlier one.
  set_session_cookie("second");
  ASSERT_TRUE(token());
  EXPECT_EQ(service_.hits(kTokenPath).back().headers.at("cookie"), "jwt_session=first");

  // The reader takes the cookie name as an argument, so the cookie that the token request passed
  // over is found here under its own name. A name with no cookie gives the same sentence as a
  // token request without one.
  auto other = session::read_webview_cookie(main(), config_, "jwt_session_old");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "longer");
  auto missing = session::read_webview_cookie(main(), config_, "jwt_websocket_session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, session::SIGN_IN_AGAIN);
}

TEST_F(GameToken, OnTheMainThreadTheCookieIsNotAwaited) {
  // The cookie is there and would be readable from another thread, so the thread alone causes the
  // failure. Its sentence differs from the one for a missing cookie.
  set_session_cookie("cookie-value");
  // The optional tells whether the callable ran on the main thread, and the Result inside it tells
  // what the read gave.
  std::optional<util::Result<std::string>> read;
  ASSERT_TRUE(launcher_->be().run_on_main_sync(
      [&] { read = session::read_webview_cookie(main(), config_, "jwt_session"); }, 5s));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().message, session::COOKIE_UNREADABLE);
}

TEST_F(GameToken, AHeaderValueWithAControlCharacterIsNeverSent) {
  // The route would hand out a valid session, so the unreachable sentence can only come from the
  // client refusing the header value.
  service_.answer("POST", kTokenPath, {.body = kValid});
  // Covers CR LF, a lone LF, NUL and DEL. The NUL value needs its explicit length of 3, since the
  // string would otherwise end after the first letter.
  for (const std::string& value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                                   std::string("a\0b", 3), std::string("a\x7f")}) {
    (void)main().delete_cookie(framework::Cookie{"jwt_session", "", "127.0.0.1", "/"});
    // The previous value must be deleted before this call. The earliest matching cookie is the one
    // sent, so without the deletion each pass would test the first value again.
    set_session_cookie(value);
    EXPECT_EQ(token_sentence(), session::UNREACHABLE);
  }
  EXPECT_TRUE(service_.hits(kTokenPath).empty());
}

TEST_F(GameToken, NoServiceListening) {
  // Set so that the request gets as far as connecting; without a cookie the sentence would be the
  // one for signing in.
  set_session_cookie("c");
  service_.stop();
  EXPECT_EQ(token_sentence(), session::UNREACHABLE);
}

// The session client's total time-out, shortened here; the launcher's own is
// SESSION_CLIENT_TIMEOUT. The body below would take 28 s to drip through.
constexpr auto kShortTimeout = 2s;

// Pins the value itself, because the timed tests below pass their own shorter limit and would not
// notice a change to it.
TEST_F(GameToken, TheLauncherWaitsTenSecondsInAll) {
  EXPECT_EQ(std::chrono::milliseconds(session::SESSION_CLIENT_TIMEOUT), 10s);
}

// The total time-out covers the body: headers in time, the rest dripping.
TEST_F(GameToken, ABodyDrippingPastTheTimeOutCountsAsNoAnswer) {
  set_session_cookie("c");
  // One byte goes out every 400 ms, so only about five of the 68 have been sent when the 2 s limit
  // ends the request.
  service_.answer("POST", kTokenPath, {.body = kValid, .drip_piece = 1, .drip_gap = 400ms});
  auto started = std::chrono::steady_clock::now();
  auto answer = session::request_game_token(main(), config_, kShortTimeout);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  // Running out of time counts as unreachable even after a 200 has arrived, whereas a body cut off
  // by a closed connection is an unexpected answer.
  EXPECT_EQ(answer.error().message, session::UNREACHABLE);
  // The lower bound shows that the time-out ended the call and not an earlier failure. The 100 ms
  // allow for timer inaccuracy.
  EXPECT_GE(took, kShortTimeout - 100ms);
  // Abandoned, not read to its end.
  EXPECT_LT(took, 20s);
}

TEST_F(GameToken, AHeadLaterThanTheTimeOutCountsAsNoAnswer) {
  set_session_cookie("c");
  // The stand-in's pause ends when it stops.
  service_.answer("POST", kTokenPath, {.body = kValid, .delay = 60s});
  auto started = std::chrono::steady_clock::now();
  auto answer = session::request_game_token(main(), config_, kShortTimeout);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, session::UNREACHABLE);
  // No upper bound is needed: a client that waited out the pause would get the valid session and
  // fail the check for an error above.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kShortTimeout - 100ms);
}

// A status that needs no body answers at its headers, however slow the body.
TEST_F(GameToken, AStatusWithoutABodyToReadAnswersAtOnce) {
  set_session_cookie("c");
  service_.answer("POST", kTokenPath,
                  {.status = 401, .body = std::string(100, 'x'), .drip_piece = 1, .drip_gap = 1s});
  auto started = std::chrono::steady_clock::now();
  // The body needs about 100 s to arrive. A client that tried to read it would run into its
  // ten-second limit and report the service as unreachable, so both the sentence and the 5 s bound
  // show that the body was not awaited.
  EXPECT_EQ(token_sentence(), session::SIGN_IN_AGAIN);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The check returns a plain bool, so a row cannot tell a failed request from a player who is not
// banned; both are false.
struct AccessCase {
  const char* name;
  Answer answer;
  bool banned;
};

TEST_F(GameToken, AccessCheckIsTrueOnlyForTheBanCode) {
  // True needs both the 403 status and a complete object, within the size limit, whose code
  // matches exactly. The 401, 200 and 500 rows carry the same body and stay false because of their
  // status.
  const std::vector<AccessCase> cases = {
      {"403 ban", {.status = 403, .body = R"({"code":"game_banned"})"}, true},
      {"403 ban among other keys", {.status = 403, .body = R"({"x":[1],"code":"game_banned"})"}, true},
      {"403 capitals", {.status = 403, .body = R"({"code":"Game_Banned"})"}, false},
      {"403 HTML", {.status = 403, .body = "<p>game_banned</p>", .content_type = "text/html"}, false},
      {"403 not an object", {.status = 403, .body = R"("game_banned")"}, false},
      {"403 empty", {.status = 403}, false},
      {"403 cut mid-body", {.status = 403, .body = R"({"code":"game_banned"})", .drop_after = 5}, false},
      {"403 over 64 KiB",
       {.status = 403, .body = R"({"code":"game_banned","pad":")" + std::string(70000, 'x') + "\"}"},
       false},
      {"401", {.status = 401, .body = R"({"code":"game_banned"})"}, false},
      {"200", {.status = 200, .body = R"({"code":"game_banned"})"}, false},
      {"302", {.status = 302, .headers = {{"Location", "/ban"}}}, false},
      {"500", {.status = 500, .body = R"({"code":"game_banned"})"}, false},
  };
  // A client that followed the 302 row's redirect would end here and wrongly report a ban.
  service_.answer("GET", "/ban", {.status = 403, .body = R"({"code":"game_banned"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.answer("GET", kAccessPath, c.answer);
    EXPECT_EQ(session::is_game_access_banned(config_, "game-tok"), c.banned);
  }
  EXPECT_TRUE(service_.hits("/ban").empty());
  // With nobody listening the answer is false too: a ban is reported only when the service says
  // so.
  service_.stop();
  EXPECT_FALSE(session::is_game_access_banned(config_, "game-tok"));
}

TEST_F(GameToken, AccessCheckSendsTheBearerWithoutTheLauncherHeaders) {
  service_.answer("GET", kAccessPath, {.status = 403, .body = R"({"code":"game_banned"})"});
  // Also proves that the scripted ban is in place, on which the refused token further down
  // depends.
  ASSERT_TRUE(session::is_game_access_banned(config_, "game-tok"));
  auto hits = service_.hits(kAccessPath);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].method, "GET");
  EXPECT_EQ(hits[0].headers.at("authorization"), "Bearer game-tok");
  EXPECT_EQ(hits[0].headers.count("x-mavren-launcher-key"), 0u);
  EXPECT_EQ(hits[0].headers.count("x-mavren-launcher-version"), 0u);
  EXPECT_EQ(hits[0].headers.count("cookie"), 0u);
  // A token the client refuses to send is no known ban.
  EXPECT_FALSE(session::is_game_access_banned(config_, "tok\r\nX-Injected: 1"));
  // The count is still one, so the token with a line break was refused before anything was sent.
  // Had it gone out, the route would have answered with a ban.
  EXPECT_EQ(service_.hits(kAccessPath).size(), 1u);
}

TEST(GameEnvironment, ThreePairsInOrderTakenAsTheyAre) {
  mavren::ServiceConfig config;
  config.api_url = "https://api.mavren.example";
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The session is given as token, expires_in and steam64. The lifetime of 60 appears nowhere in
  // the result, and comparing vectors also fixes the order of the pairs.
  EXPECT_EQ(session::game_environment(config, {"tok", 60, "76561198000000001"}),
            (Env{{"MAVREN_API_URL", "https://api.mavren.example"},
                 {"MAVREN_AUTH_VALUE", "Bearer tok"},
                 {"MAVREN_STEAM_ID", "76561198000000001"}}));
  // Values are neither checked nor escaped: an empty token leaves the scheme with its trailing
  // space, and an id with a space passes unchanged.
  EXPECT_EQ(session::game_environment(config, {"", 0, "x y"}),
            (Env{{"MAVREN_API_URL", "https://api.mavren.example"},
                 {"MAVREN_AUTH_VALUE", "Bearer "},
                 {"MAVREN_STEAM_ID", "x y"}}));
}

}  // namespace
