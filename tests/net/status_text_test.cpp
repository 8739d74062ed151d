// The status as the log lines show it: each registered code with its
// standard reason phrase, anything else marked unknown.
#include <gtest/gtest.h>

#include "net/http.h"

namespace {

TEST(StatusText, RegisteredCodesHaveTheirPhraseAndOthersAreUnknown) {
  const std::pair<long, const char*> cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {226, "226 IM Used"},
      {301, "301 Moved Permanently"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {408, "408 Request Timeout"},
      {410, "410 Gone"},
      {413, "413 Content Too Large"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Content"},
      {426, "426 Upgrade Required"},
      {451, "451 Unavailable For Legal Reasons"},
      {501, "501 Not Implemented"},
      {511, "511 Network Authentication Required"},
      {0, "0 <unknown status code>"},
      {99, "99 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(net::status_text(status), text);
  EXPECT_TRUE(net::reason_phrase(999).empty());
}

}  // namespace
