// The sign-in of an end-to-end session with the real launcher: the login page
// the launcher handed the browser, the fake service's acceptance of the code
// exchange, and the sign-in link brought back through a second start. For the
// test's main thread; failures are reported through GoogleTest.
#pragma once

#include <optional>
#include <string>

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

}  // namespace testsupport
