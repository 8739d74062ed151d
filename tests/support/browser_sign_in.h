// The sign-in of an end-to-end session with the real launcher: the login page
// the launcher handed the browser, the fake service's acceptance of the code
// exchange, and the sign-in link brought back through a second start. For the
// test's main thread; failures are reported through GoogleTest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/fake_service.h"
#include "support/launcher_process.h"

namespace testsupport {

struct BrowserSignIn {
  std::string state, challenge, code;
};

// Waits for the browser's login page, accepts the exchange of a code made of
// `code_fill`, and hands the sign-in link to a second start that must end
// with 0. None (with a test failure) when a step did not come about.
std::optional<BrowserSignIn> sign_in_through_browser(FakeService& service, const LauncherUser& user,
                                                     char code_fill);

// A page for /app whose first load in a tab starts the sign-in (reporting
// {kind: "started", value} or {kind: "started", error}) and whose later loads
// run `script`. The script may use `api` (the page API), `report(obj)` (a
// beacon to /__report), `text(err)` (a rejection's text) and
// `call(kind, command, args)`, which invokes and reports {kind, value} or
// {kind, error}, answering a promise of that.
std::string signed_in_page(std::string_view script);

}  // namespace testsupport
