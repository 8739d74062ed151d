// The HTTP client against loopback: transport failures are errors whose
// sentence is fit for a player and whose detail is curl's text; an answer
// whose body fails keeps its status for a caller that asks; a caller may
// leave the bodies of some statuses unread.
#include <gtest/gtest.h>

#include <chrono>

#include "net/http.h"
#include "support/fake_service.h"

// The fixture tables name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using testsupport::FakeService;

namespace {

net::Client client(net::ClientOptions options) {
  auto built = net::Client::build(std::move(options));
  EXPECT_TRUE(built);
  return std::move(*built);
}

TEST(ClientErrors, TransportFailuresKeepCurlsTextInTheDetail) {
  const uint16_t closed = testsupport::free_loopback_port();
  FakeService service(testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  service.answer("GET", "/slow", {.body = "x", .delay = 3s});
  net::ClientOptions quick;
  quick.total_timeout = 500ms;

  struct Case {
    const char* name;
    std::string url;
    util::ErrorCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"nobody listens", "http://127.0.0.1:" + std::to_string(closed) + "/", util::ErrorCode::failed,
       "The connection failed."},
      {"too slow", service.site_url() + "/slow", util::ErrorCode::timeout, "The connection timed out."},
      {"not a URL", "http://[::1", util::ErrorCode::invalid, "The address cannot be used."},
      {"another scheme", "ftp://127.0.0.1/", util::ErrorCode::invalid, "The address cannot be used."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client(quick).get(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().detail.empty());
    EXPECT_NE(r.error().detail, r.error().message);
  }
}

TEST(ClientBodies, AFailedBodyKeepsItsStatusWhenAsked) {
  FakeService service(testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  service.answer("GET", "/cut", {.status = 418, .body = "0123456789", .drop_after = 4});
  service.answer("GET", "/big", {.status = 200, .body = std::string(5000, 'b')});
  service.answer("GET", "/drip", {.status = 200, .body = "abcdef", .drip_piece = 1, .drip_gap = 300ms});
  net::ClientOptions keep;
  keep.total_timeout = 1s;
  keep.max_body = 1000;
  keep.keep_failed_bodies = true;
  net::ClientOptions plain = keep;
  plain.keep_failed_bodies = false;

  auto cut = client(keep).get(service.site_url() + "/cut");
  ASSERT_TRUE(cut) << cut.error().log_text();
  EXPECT_EQ(cut->status, 418);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->code, util::ErrorCode::failed);
  EXPECT_FALSE(client(plain).get(service.site_url() + "/cut"));

  auto big = client(keep).get(service.site_url() + "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(big->body_error->code, util::ErrorCode::too_large);
  auto refused = client(plain).get(service.site_url() + "/big");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, util::ErrorCode::too_large);

  auto drip = client(keep).get(service.site_url() + "/drip");
  ASSERT_TRUE(drip);
  ASSERT_TRUE(drip->body_error);
  EXPECT_EQ(drip->body_error->code, util::ErrorCode::timeout);

  // A whole body has no error.
  service.answer("GET", "/fine", {.status = 200, .body = "fine"});
  auto fine = client(keep).get(service.site_url() + "/fine");
  ASSERT_TRUE(fine);
  EXPECT_FALSE(fine->body_error);
  EXPECT_EQ(fine->body, "fine");
}

TEST(ClientBodies, BodiesOfSomeStatusesAreLeftUnread) {
  FakeService service(testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  // Announced far over the limit, and slow: neither matters when it is not read.
  service.answer("GET", "/gone",
                 {.status = 410,
                  .body = std::string(50, 'g'),
                  .drip_piece = 1,
                  .drip_gap = 1s,
                  .announced_length = 1u << 30});
  service.answer("GET", "/ok", {.status = 200, .body = "read me"});
  net::ClientOptions options;
  options.total_timeout = 5s;
  options.max_body = 100;
  options.read_body_if = [](long status) { return status == 200; };
  auto started = std::chrono::steady_clock::now();
  auto gone = client(options).get(service.site_url() + "/gone");
  ASSERT_TRUE(gone) << gone.error().log_text();
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, "");
  EXPECT_FALSE(gone->body_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  auto ok = client(options).get(service.site_url() + "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "read me");
}

// curl names a form body for any POST; one without a body names no content
// type, while a body keeps the type its caller gave it.
TEST(ClientRequests, OnlyARequestWithABodyNamesItsContentType) {
  FakeService service(testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  service.answer("POST", "/post", {.body = "{}"});
  net::ClientOptions options;
  options.total_timeout = 10s;
  const auto c = client(options);
  const std::string url = service.site_url() + "/post";
  ASSERT_TRUE(c.send(net::Request{"POST", url, {}, std::nullopt}));
  ASSERT_TRUE(c.send(net::Request{"POST", url, {{"Content-Type", "application/json"}}, "{\"a\":1}"}));
  auto hits = service.hits("/post");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].headers.count("content-type"), 0u);
  EXPECT_EQ(hits[0].body, "");
  EXPECT_EQ(hits[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(hits[1].body, "{\"a\":1}");
}

}  // namespace
