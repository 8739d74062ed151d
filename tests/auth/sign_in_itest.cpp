// Browser sign-in in the whole launcher on the headless backend: the page's
// start_launcher_login opens the recorded browser on the login page, sign-in
// links reach the callback through the framework's deep-link event, and the
// outcomes arrive as "launcher-auth-status" events; the start-up clearing of
// the session cookies and its marker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "support/headless_launcher.h"
#include "support/scoped_env.h"
#include "support/temp_user.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/url.h"

using namespace std::chrono_literals;
using testsupport::HeadlessLauncher;
using util::Json;

namespace {

// The launcher under test is expected to use these hosts: the login address it opens is compared
// with kSite, and its cookie clearing has to find the cookies set under the two host names.
constexpr const char* kSite = "https://mavren.example";
constexpr const char* kSiteHost = "mavren.example";
constexpr const char* kApiHost = "api.mavren.example";
constexpr const char* kEvent = "launcher-auth-status";

// Statuses are compared as whole payloads, so "message" has to be present as null in the three
// that are not errors; an event that merely left the member out would not be equal.
const Json kWaiting = {{"status", "waiting"}, {"message", nullptr}};
const Json kExchanging = {{"status", "exchanging"}, {"message", nullptr}};
const Json kComplete = {{"status", "complete"}, {"message", nullptr}};
Json error_event(const std::string& sentence) {
  return {{"status", "error"}, {"message", sentence}};
}

// The digest goes in as its 32 raw bytes, not as hex text. 32 bytes are 256 bits, which unpadded
// base64 writes in 43 characters, the length the sign-in test expects of the challenge.
std::string s256(const std::string& verifier) {
  auto d = util::sha256_bytes(verifier);
  return util::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// An empty text passes, so a caller has to check the length as well. The cast matters because
// std::isalnum is undefined for a negative char.
bool is_base64url(const std::string& text) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// An empty query leaves out the question mark too. The case of a link that ends in a bare "?"
// therefore writes its link out in full instead of calling this.
std::string callback(const std::string& query) {
  return "mavren://auth/callback" + (query.empty() ? std::string() : "?" + query);
}

// The same two names on both hosts, so a clearing that looked at one host or at one name only
// would leave something behind and fail the count.
const std::vector<framework::Cookie> kSessionCookies = {
    {"jwt_session", "s1", kSiteHost, "/"},
    {"jwt_websocket_session", "w1", kSiteHost, "/"},
    {"jwt_session", "s2", kApiHost, "/"},
    {"jwt_websocket_session", "w2", kApiHost, "/"},
};
// The control: it lives on the same host and path as two of the session cookies, so a clearing
// that emptied the whole host would be noticed by its absence.
const framework::Cookie kOtherCookie{"theme", "dark", kSiteHost, "/"};

// Each test gets a launcher of its own, so no pending sign-in, cookie or recorded status passes
// from one test to the next. A test calls start() to make a sign-in pending, takes the state from
// the login address, and feeds links to deliver(), which answers only the statuses that link
// caused.
class SignIn : public ::testing::Test {
 protected:
  // The page's listener is registered before the test body runs, so the "waiting" status of the
  // very first start is recorded as well.
  explicit SignIn(testsupport::LauncherOptions options = {}) : launcher_(std::move(options)) {
    EXPECT_TRUE(launcher_.be().listen("main", kEvent).ok);
  }

  // The page's call; answers the login URL the browser was given.
  std::string start() {
    // The list of opened addresses grows over the whole test, so the size before the call is what
    // tells this start's browser from those of earlier starts.
    size_t before = launcher_.opened().size();
    auto r = launcher_.be().invoke("main", "start_launcher_login", Json::object());
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, Json({{"opened", true}}));
    // The browser's opener runs on after the answer.
    auto opened = launcher_.opened();
    // Polls until the list grows, for at most 10 s. When time runs out the loop just ends and the
    // size check below reports it, so a browser that never opens fails the test instead of hanging
    // it.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         opened.size() <= before && std::chrono::steady_clock::now() < deadline; opened = launcher_.opened())
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(opened.size(), before + 1);
    // A recorded call is the opener followed by its one argument, the address. Any other shape
    // answers an empty string, so that nothing is read past the end.
    if (opened.size() != before + 1 || opened.back().size() != 2) return {};
    return opened.back()[1];
  }
  // Answers an empty string when the address does not parse or has no launcher_state. The value
  // comes back decoded, ready to be put into a callback link.
  static std::string state_of(const std::string& login) {
    auto url = util::parse_url(login);
    if (!url) return {};
    for (auto& [k, v] : util::parse_form_urlencoded(url->query.value_or("")))
      if (k == "launcher_state") return v;
    return {};
  }

  // All statuses since the launcher started, in the order they came. Nothing is removed on
  // reading, which is why deliver() cuts off the ones it had already counted.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& e : launcher_.be().events("main"))
      if (e.event == kEvent) out.push_back(e.payload);
    return out;
  }
  // Delivers a link as a second start would and waits for `count` more statuses.
  std::vector<Json> deliver(const std::string& link, size_t count = 1) {
    size_t before = statuses().size();
    // The arguments are laid out as a process gets them: the program's path first, then the link.
    launcher_.app().handle_deep_link_args({"/opt/mavren/mavren-launcher", link});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for at least `count` new statuses. A missing one ends the wait after 10 s and gives a
    // shorter list, which then fails the caller's comparison.
    while (statuses().size() < before + count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Nothing further may follow.
    launcher_.be().run_on_main_sync([] {});
    // A surplus status that arrives during this pause ends up in the returned list, so a caller
    // that expects one status also proves that there was no second.
    std::this_thread::sleep_for(20ms);
    auto all = statuses();
    // Only the new tail is returned: with one status before the link and three afterwards, the
    // second and third. The std::min keeps the start of the range inside the list.
    return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
  }
  std::string log_text() { return launcher_.log_text(); }

  HeadlessLauncher launcher_;
};

// The whole successful path: the address that is opened, the statuses in order, the cookies
// cleared, the link used up, and a log without the sign-in's values.
TEST_F(SignIn, StartOpensTheLoginPageAndACallbackExchanges) {
  // Set once the launcher is up, when the start-up clearing is already over. If they are gone
  // later, the sign-in removed them.
  for (const auto& c : kSessionCookies) launcher_.be().set_cookie(c);
  launcher_.be().set_cookie(kOtherCookie);
  const std::string login = start();
  auto url = util::parse_url(login);
  ASSERT_TRUE(url) << login;
  EXPECT_EQ(url->origin() + url->pathname(), std::string(kSite) + "/login");
  auto query = util::parse_form_urlencoded(url->query.value_or(""));
  ASSERT_EQ(query.size(), 2u) << login;
  EXPECT_EQ(query[0].first, "launcher_state");
  EXPECT_EQ(query[1].first, "code_challenge");
  const std::string state = query[0].second, challenge = query[1].second;
  // 43 characters is what 32 bytes come to in base64 without padding. The state has to be as long
  // as the challenge, which is a SHA-256 digest.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(is_base64url(state) && is_base64url(challenge)) << login;
  // Compared undecoded, which also shows that neither value was escaped and that nothing follows
  // the challenge.
  EXPECT_EQ(url->query, "launcher_state=" + state + "&code_challenge=" + challenge);
  EXPECT_EQ(statuses(), std::vector<Json>{kWaiting});

  // 43 bytes is the shortest code that is accepted; the next test shows 42 being refused.
  const std::string code(43, 'c');
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + state), 2),
            (std::vector<Json>{kExchanging, kComplete}));
  // Only the session cookies went, on both hosts.
  auto left = launcher_.be().all_cookies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "theme");
  // Replayed, the same link finds nothing waiting.
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + state)),
            std::vector<Json>{error_event("No launcher sign-in is waiting for this callback")});
  const std::string log = log_text();
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find(state), std::string::npos);
  EXPECT_EQ(log.find(challenge), std::string::npos);
}

// Four starts with two values each must give eight different strings. States and challenges share
// one set, so a state that turned up again as a challenge would fail too.
TEST_F(SignIn, EachStartDrawsFreshValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto url = util::parse_url(start());
    ASSERT_TRUE(url);
    for (auto& [k, v] : util::parse_form_urlencoded(url->query.value_or("")))
      EXPECT_TRUE(seen.insert(v).second);
  }
}

// The state is only known once a sign-in has started, so a link is kept as a template and
// completed by fill() just before it is delivered.
struct CallbackCase {
  const char* name;
  std::string link;  // "{state}" stands for the pending state
  const char* sentence;
};

// Replaces every mark, as the case with the state given twice needs. The search starts over after
// each replacement; it ends because a state is base64url text and cannot contain the mark's
// braces.
std::string fill(std::string link, const std::string& state) {
  const std::string mark = "{state}";
  for (size_t at; (at = link.find(mark)) != std::string::npos;) link.replace(at, mark.size(), state);
  return link;
}

// Every refusal that keeps the pending sign-in: a correct link afterwards still succeeds.
TEST_F(SignIn, RefusedCallbacksKeepThePendingSignIn) {
  // The lengths around the two limits: 43 and 128 bytes are accepted for a code, 42 and 129 are
  // refused.
  const std::string c43(43, 'c'), c42(42, 'c'), c128(128, 'c'), c129(129, 'c');
  // Lengths count decoded bytes: two escapes and 40 letters are 46 characters but 42 bytes, too
  // short, while 127 letters and %FF come to 127 + 3 = 130, too long. The sentences also fix the
  // order of the checks: "Code" with a capital is reported as unexpected data and not as a missing
  // code, and a link with neither value is told about the code first.
  const std::vector<CallbackCase> cases = {
      {"code of 42 bytes", callback("code=" + c42 + "&state={state}"),
       "The authorization callback is invalid"},
      {"code of 129 bytes", callback("code=" + c129 + "&state={state}"),
       "The authorization callback is invalid"},
      {"state of 42 bytes", callback("code=" + c43 + "&state=" + c42),
       "The authorization callback is invalid"},
      {"state of 129 bytes", callback("code=" + c43 + "&state=" + c129),
       "The authorization callback is invalid"},
      {"escapes count as their bytes", callback("code=%41%41" + std::string(40, 'c') + "&state={state}"),
       "The authorization callback is invalid"},
      {"a byte that is no UTF-8 counts as its replacement's three",
       callback("code=" + std::string(127, 'c') + "%FF&state={state}"),
       "The authorization callback is invalid"},
      {"trailing slash", "mavren://auth/callback/?code=" + c43 + "&state={state}",
       "The authorization callback is invalid"},
      {"another path", "mavren://auth/login?code=" + c43 + "&state={state}",
       "The authorization callback is invalid"},
      {"no path", "mavren://auth?code=" + c43 + "&state={state}", "The authorization callback is invalid"},
      {"escaped path", "mavren://auth/%63allback?code=" + c43 + "&state={state}",
       "The authorization callback is invalid"},
      {"a third key", callback("code=" + c43 + "&state={state}&x=1"),
       "The authorization callback contains unexpected data"},
      {"an empty key", callback("code=" + c43 + "&state={state}&=1"),
       "The authorization callback contains unexpected data"},
      {"code twice", callback("code=" + c43 + "&code=" + c43 + "&state={state}"),
       "The authorization callback contains unexpected data"},
      {"state twice", callback("state={state}&code=" + c43 + "&state={state}"),
       "The authorization callback contains unexpected data"},
      {"a key in capitals", callback("Code=" + c43 + "&state={state}"),
       "The authorization callback contains unexpected data"},
      {"no query", callback(""), "The authorization callback has no code"},
      {"an empty query", "mavren://auth/callback?", "The authorization callback has no code"},
      {"only a state", callback("state={state}"), "The authorization callback has no code"},
      {"only a code", callback("code=" + c43), "The authorization callback has no state"},
  };
  // One sign-in serves all the cases. If any refusal dropped it, the correct link at the end would
  // find nothing waiting.
  const std::string state = state_of(start());
  ASSERT_EQ(state.size(), 43u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one error and no "exchanging" before it: a refused link never gets as far as the
    // exchange.
    EXPECT_EQ(deliver(fill(c.link, state)), std::vector<Json>{error_event(c.sentence)});
  }
  // Still pending: state before code, the longest code, the state written with escapes.
  std::string escaped = "%" + std::string(1, "0123456789ABCDEF"[state[0] >> 4]) +
                        std::string(1, "0123456789ABCDEF"[state[0] & 15]) + state.substr(1);
  // The state's first character is sent as its escape, so a state beginning with 'A' (0x41) goes
  // out beginning with %41. It must be decoded before it is compared.
  EXPECT_EQ(deliver(callback("state=" + escaped + "&code=" + c128), 2),
            (std::vector<Json>{kExchanging, kComplete}));
  EXPECT_EQ(log_text().find(state), std::string::npos);
}

// Unlike a malformed link, a well-formed one with the wrong state ends the sign-in, so a state can
// be tried only once.
TEST_F(SignIn, AMismatchConsumesThePendingSignIn) {
  const std::string first = state_of(start());
  // The second start replaces the first: only one sign-in is pending at a time, and the first
  // state is now a stale one.
  const std::string second = state_of(start());
  ASSERT_NE(first, second);
  const std::string code(43, 'c');
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + first)),
            std::vector<Json>{error_event("The authorization callback does not match this launcher")});
  // This state was the right one, but the mismatch just before has already used up the sign-in.
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + second)),
            std::vector<Json>{error_event("No launcher sign-in is waiting for this callback")});
  // Nothing was pending at all.
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + second)),
            std::vector<Json>{error_event("No launcher sign-in is waiting for this callback")});
  // A valid link whose state differs only in its last character.
  std::string near = state_of(start());
  // The replacement always differs from the original and stays within base64url: a final 'A'
  // becomes 'B', anything else becomes 'A'. The length is unchanged, so the link reaches the
  // comparison of the states.
  near.back() = near.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(deliver(callback("code=" + code + "&state=" + near)),
            std::vector<Json>{error_event("The authorization callback does not match this launcher")});
}

// The browser is opened through xdg-open, which is never waited for: a
// browser that cannot be opened is an opener that cannot start, answered
// with the system's own text.
TEST_F(SignIn, ABrowserThatCannotOpenLeavesNothingPending) {
  // The opener is removed and PATH is narrowed to the folder it was in, so that an xdg-open
  // installed on the machine cannot be found instead.
  std::filesystem::remove(launcher_.home() / "bin" / "xdg-open");
  testsupport::ScopedEnv path("PATH", (launcher_.home() / "bin").string());
  auto r = launcher_.be().invoke("main", "start_launcher_login", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("No such file or directory (os error 2)"));
  // Not even "waiting" is sent, so the page's only answer is the rejected call.
  EXPECT_TRUE(statuses().empty());
  // A pending sign-in would answer that this state does not match it.
  EXPECT_EQ(deliver(callback("code=" + std::string(43, 'c') + "&state=" + std::string(43, 's'))),
            std::vector<Json>{error_event("No launcher sign-in is waiting for this callback")});
}

// The body is encoded twice, first as a JSON object and then, as text, into a string literal of
// the script. That is why its quotes appear here behind three backslashes.
TEST(ExchangeScript, EveryValueIsAJsonStringLiteral) {
  mavren::ServiceConfig config;
  config.api_url = "https://api.mavren.example";
  EXPECT_EQ(
      auth::build_exchange_script(config, "the-code", "the-state", "the-verifier"),
      "fetch(\"https://api.mavren.example/v2/users/launcher/exchange\",{method:'POST',credentials:'include',"
      "headers:{'Content-Type':'application/json'},body:\"{\\\"code\\\":\\\"the-code\\\",\\\"state\\\":"
      "\\\"the-state\\\",\\\"code_verifier\\\":\\\"the-verifier\\\",\\\"set_cookies\\\":true}\"}).then("
      "function(r){if(!r.ok)throw new Error(String(r.status));window.location.replace('/app');})"
      ".catch(function(){window.location.replace('/login');});");
  // Quotes, backslashes, line breaks and bytes that are no UTF-8 stay inside the literal.
  const std::string hostile = "\"');alert(1);//\\\n\u2028</script>\xff";
  const std::string script = auth::build_exchange_script(config, hostile, hostile, hostile);
  const std::string prefix =
      "fetch(\"https://api.mavren.example/v2/users/launcher/exchange\",{method:'POST',"
      "credentials:'include',headers:{'Content-Type':'application/json'},body:";
  ASSERT_TRUE(script.starts_with(prefix));
  // The end of the literal is found by the script text that has to follow it, so a value that
  // broke out of the literal would upset the parsing below.
  auto literal_end = script.find("}).then(function(r)");
  ASSERT_NE(literal_end, std::string::npos);
  // The first parse undoes the string literal and gives the body's text; the second reads that
  // text as the object the service would receive.
  auto literal = Json::parse(script.substr(prefix.size(), literal_end - prefix.size()));
  ASSERT_TRUE(literal.is_string());
  auto body = Json::parse(literal.get<std::string>());
  EXPECT_EQ(body["code"], "\"');alert(1);//\\\n\u2028</script>\uFFFD");
  EXPECT_EQ(body["set_cookies"], true);
  // A raw line break inside a quoted JavaScript string is a syntax error, so the one in the value
  // may only appear as an escape.
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

TEST(LoginUrl, TheChallengeIsS256OfTheVerifier) {
  mavren::ServiceConfig config;
  config.site_url = kSite;
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // RFC 7636's example pair.
  EXPECT_EQ(auth::login_url(config, "st", verifier),
            std::string(kSite) +
                "/login?launcher_state=st&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Holds the test's own helper to the same known pair, independently of the launcher's code.
  EXPECT_EQ(s256(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Only the answers are checked here, not the time taken: a difference in the first byte, in the
// last, and in the length.
TEST(ConstantTimeEqual, ComparesEveryByte) {
  EXPECT_TRUE(auth::constant_time_equal("", ""));
  EXPECT_TRUE(auth::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(auth::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(auth::constant_time_equal("abc", "xbc"));
  EXPECT_FALSE(auth::constant_time_equal("abc", "abcd"));
  // The strings are built with their lengths because they contain a zero byte. A comparison that
  // stopped there, as C string functions do, would call them equal.
  EXPECT_FALSE(auth::constant_time_equal(std::string("a\0c", 3), std::string("a\0d", 3)));
}

// ---- start-up clearing ---------------------------------------------------------------

std::vector<framework::Cookie> start_with(testsupport::LauncherOptions options) {
  // The cookies are in place before the launcher starts, as left by an earlier run. The caller's
  // options only add the marker to be tried.
  options.cookies = kSessionCookies;
  options.cookies.push_back(kOtherCookie);
  HeadlessLauncher launcher(std::move(options));
  auto left = launcher.be().all_cookies();
  launcher.stop();
  return left;
}

TEST(LegacyCookies, ClearedOnceAndMarked) {
  testsupport::LauncherOptions options;
  options.cookies = kSessionCookies;
  options.cookies.push_back(kOtherCookie);
  HeadlessLauncher launcher(options);
  auto left = launcher.be().all_cookies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "theme");
  // Read in binary and compared whole, so a line break after the "1" would fail.
  std::ifstream in(launcher.roaming_dir() / "legacy-cookies-cleared", std::ios::binary);
  std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(marker, "1");
}

// The marker counts by existing: its content is not looked at, and even a folder of that name will
// do. In each case all five cookies survive the start.
TEST(LegacyCookies, AMarkerOfAnyKindKeepsThemAll) {
  testsupport::LauncherOptions file;
  file.roaming_files = {{"legacy-cookies-cleared", "1"}};
  EXPECT_EQ(start_with(file).size(), kSessionCookies.size() + 1);
  testsupport::LauncherOptions empty_file;
  empty_file.roaming_files = {{"legacy-cookies-cleared", ""}};
  EXPECT_EQ(start_with(empty_file).size(), kSessionCookies.size() + 1);
  testsupport::LauncherOptions folder;
  folder.roaming_folders = {"legacy-cookies-cleared"};
  EXPECT_EQ(start_with(folder).size(), kSessionCookies.size() + 1);
}

// The app is built straight from the framework and has no window, and the clearing is called by
// hand. It must leave both the cookies and the marker alone: a marker written here would keep
// every later start from clearing them.
TEST(LegacyCookies, WithoutAMainWindowNothingIsMarked) {
  testsupport::TempDir home;
  testsupport::make_user_folders(home.path());
  // Held in a vector that lives to the end of the test, so the user's folders stay those of the
  // temporary home, both when the app is built and when the marker is looked for.
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const auto& [name, value] : testsupport::user_environment(home.path()))
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
  auto backend = framework::headless::make_headless_backend();
  for (const auto& c : kSessionCookies) backend->set_cookie(c);
  framework::Context context;
  context.identifier = "com.mavrencsgo.launcher";
  framework::Builder builder;
  builder.backend(backend);
  auto app = builder.build(context);
  ASSERT_TRUE(app) << app.error().message;
  mavren::ServiceConfig config;
  config.site_url = kSite;
  config.api_url = "https://api.mavren.example";
  auth::clear_legacy_cookies_once(app->handle(), config);
  EXPECT_EQ(backend->all_cookies().size(), kSessionCookies.size());
  auto dir = app->handle().app_data_dir();
  ASSERT_TRUE(dir);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*dir) / "legacy-cookies-cleared"));
}

}  // namespace
