// The low-speed rule of a download: a transfer that stays below the speed for
// the window ends as a time-out, one that keeps up is not touched. (A suite
// named DownloadTest: it runs on real time, like the stall tests, so the
// ThreadSanitizer run leaves it out with them.)
#include <gtest/gtest.h>

#include <chrono>

#include "net/download.h"
#include "support/body_server.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

TEST(DownloadLowSpeed, ALowSpeedEndsTheTransferAndAFastOneGoesOn) {
  testsupport::BodyServer server;
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  net::ClientOptions o;
  o.total_timeout = 30s;
  auto client = net::Client::build(o);
  ASSERT_TRUE(client.has_value());
  struct Case {
    const char* name;
    std::string query;
    bool ok;
  };
  const Case cases[] = {
      // 100 bytes every 400 ms: 250 bytes a second, under the 1 KiB rule.
      {"slow", "/body?size=4000&piece=100&gap_ms=400", false},
      {"stalled", "/body?size=100000&stall=2000", false},
      {"fast", "/body?size=200000&piece=16384&gap_ms=5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::DownloadOptions options;
    options.max_bytes = 1 << 20;
    options.low_speed = net::LowSpeedLimit{1024, 1s};
    const auto started = std::chrono::steady_clock::now();
    net::Download dl(*client, net::Request{"GET", server.url(c.query), {}, std::nullopt}, dir.path() / "f",
                     options);
    auto r = dl.run();
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().log_text());
    if (!c.ok) {
      EXPECT_EQ(r.error().code, util::ErrorCode::timeout);
      EXPECT_EQ(r.error().message, "The download is too slow.");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
  }
}

}  // namespace
