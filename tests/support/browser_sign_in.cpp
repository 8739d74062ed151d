#include "support/browser_sign_in.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/url.h"

// The table names only the fields it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace testsupport {

using namespace std::chrono_literals;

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

std::optional<BrowserSignIn> complete_browser_sign_in(FakeService& service, const LauncherUser& user,
                                                      const std::string& code) {
  if (!wait_until(20s, [&] { return !user.opened().empty(); })) {
    ADD_FAILURE() << "the browser was given no login page\n" << log_dump(user);
    return std::nullopt;
  }
  const auto argv = user.opened().back();
  auto login = argv.size() == 2 ? util::parse_url(argv[1]) : std::nullopt;
  auto query = login ? util::parse_form_urlencoded(login->query.value_or(""))
                     : std::vector<std::pair<std::string, std::string>>{};
  if (query.size() != 2) {
    ADD_FAILURE() << "not a login page: "
                  << (argv.size() == 2 ? argv[1] : std::to_string(argv.size()) + " arguments");
    return std::nullopt;
  }
  BrowserSignIn sign_in{query[0].second, query[1].second};
  service.accept_exchange({.code = code, .code_challenge = sign_in.challenge});
  LauncherProcess second(user, {"mavren://auth/callback?code=" + code + "&state=" + sign_in.state});
  auto ended = second.wait_exit(15s);
  if (!ended) {
    ADD_FAILURE() << "the second start did not end";
    return std::nullopt;
  }
  if (*ended != ExitStatus{0}) {
    ADD_FAILURE() << "the second start ended " << describe(*ended);
    return std::nullopt;
  }
  return sign_in;
}

}  // namespace testsupport
