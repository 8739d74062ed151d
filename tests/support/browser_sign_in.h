// The browser's half of a sign-in with the real launcher binary, for e2e
// tests: the login page the recorded browser was given, the fake service told
// to accept a code for its challenge, and the sign-in link handed back
// through a second start of the launcher.
//
// A plain function for the test's main thread; every wait has a deadline and
// every failed check is reported through GoogleTest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/fake_service.h"
#include "support/launcher_process.h"

namespace testsupport {

struct BrowserSignIn {
  std::string state, challenge;  // of the login page
};

// A page for /app whose first load in a tab starts the sign-in (reporting
// {kind: "started", value} or {kind: "started", error}) and whose later loads
// run `script`. The script may use `api` (the page API), `report(obj)` (a
// beacon to /__report), `text(err)` (a rejection's text) and
// `call(kind, command, args)`, which invokes and reports {kind, value} or
// {kind, error}, answering a promise of that.
std::string signed_in_page(std::string_view script);

// Completes the sign-in the page started last: none (with the failure
// reported) when no login page came or the second start did not end with 0.
std::optional<BrowserSignIn> complete_browser_sign_in(FakeService& service, const LauncherUser& user,
                                                      const std::string& code);

}  // namespace testsupport
