/*
 * Plays the browser's part in a sign-in. sign_in_through_browser() takes the state and challenge
 * from the login address given to the browser, registers a matching code with the fake service,
 * and passes the callback link to a second launcher process. signed_in_page() builds the page that
 * starts the login and later runs a test's script.
 */
#include "support/browser_sign_in.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/url.h"

namespace testsupport {

using namespace std::chrono_literals;

std::optional<BrowserSignIn> sign_in_through_browser(FakeService& service, const LauncherUser& user,
                                                     char code_fill) {
  if (!wait_until(20s, [&] { return !user.opened().empty(); })) {
    ADD_FAILURE() << "the browser was not given the login page";
    return std::nullopt;
  }
  const auto argv = user.opened()[0];
  auto login = argv.size() == 2 ? util::parse_url(argv[1]) : std::nullopt;
  auto query = util::parse_form_urlencoded(login ? login->query.value_or("") : "");
  // The size check guards the indexing below, which goes by position: the first value is the
  // state, the second the challenge.
  if (!login || query.size() != 2) {
    ADD_FAILURE() << "not a login page: " << (argv.empty() ? "" : argv.back());
    return std::nullopt;
  }
  BrowserSignIn signed_in{query[0].second, query[1].second, std::string(43, code_fill)};
  // Registered before the second start, because the link may lead to the exchange at any time
  // after it.
  service.accept_exchange({.code = signed_in.code, .code_challenge = signed_in.challenge});
  LauncherProcess second(user,
                         {"mavren://auth/callback?code=" + signed_in.code + "&state=" + signed_in.state});
  auto ended = second.wait_exit(15s);
  if (!ended) {
    ADD_FAILURE() << "the second start did not end";
    return std::nullopt;
  }
  EXPECT_EQ(*ended, ExitStatus{0}) << describe(*ended);
  return signed_in;
}

// The script is pasted as it is inside the function, so it sees the helpers and must not contain a
// closing script tag.
std::string signed_in_page(std::string_view script) {
  return R"html(<!DOCTYPE html><html><head><meta charset="UTF-8"></head><body><script>
(function () {
  "use strict";
  function report(obj) { navigator.sendBeacon("/__report", JSON.stringify(obj)); }
  function text(err) { return typeof err === "string" ? err : String(err && err.message || err); }
  var api = window.__MAVREN__;
  function call(kind, command, args) {
    return api.invoke(command, args).then(
      function (v) { report({kind: kind, value: v}); },
      function (e) { report({kind: kind, error: text(e)}); });
  }
  if (!sessionStorage.getItem("started")) {
    sessionStorage.setItem("started", "1");
    call("started", "start_launcher_login");
    return;
  }
)html" + std::string(script) +
         R"html(
})();
</script></body></html>)html";
}

}  // namespace testsupport
