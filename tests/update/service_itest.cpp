// The service client of the game files against the fake service over
// loopback: the authorised GET carries the launcher headers and the bearer,
// and a redirect is answered as it stands, never followed.
#include "update/service.h"

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/fake_service.h"

namespace {

using testsupport::FakeService;
using testsupport::free_loopback_port;

// Each test gets its own fake service, started before the body runs, and a client configuration
// that points both the site and the API address at it.
class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()); }
  mavren::ServiceConfig config() const {
    mavren::ServiceConfig c;
    c.site_url = service_.site_url();
    c.api_url = service_.api_url();
    return c;
  }
  FakeService service_{free_loopback_port(), free_loopback_port()};
};

// The token is passed bare and the "Bearer " prefix is added on the way. Header names are looked
// up in lower case, as the fake service records them.
TEST_F(ServiceClient, AuthorizedGetCarriesTheLauncherHeadersAndTheBearer) {
  FakeService::Answer files;
  files.body = "[]";
  service_.answer("GET", "/v1/files", files);
  auto client = update::build_service_client(config());
  ASSERT_TRUE(client) << client.error().log_text();
  auto answer = client->send(update::authorized_get(service_.api_url() + "/v1/files", "tok-123"));
  ASSERT_TRUE(answer) << answer.error().log_text();
  EXPECT_EQ(answer->status, 200);
  auto hits = service_.hits("/v1/files");
  // This has to be an ASSERT, since hits[0] on an empty list would be undefined. The local hits
  // must also outlive h, which refers into it.
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0].headers;
  EXPECT_EQ(hits[0].method, "GET");
  EXPECT_EQ(h.at("authorization"), "Bearer tok-123");
  EXPECT_EQ(h.at("x-mavren-launcher-key"), testsupport::kLauncherKey);
  EXPECT_EQ(h.at("x-mavren-launcher-version"), std::string(mavren::LAUNCHER_VERSION));
  EXPECT_EQ(h.count("cookie"), 0u);
}

// A 302 counts as a completed exchange, so send succeeds and the caller has to look at the status.
// The target is on the same API address, so not even a redirect within the service is followed.
TEST_F(ServiceClient, RedirectIsNotFollowed) {
  FakeService::Answer moved;
  moved.status = 302;
  moved.headers = {{"Location", service_.api_url() + "/v1/elsewhere"}};
  service_.answer("GET", "/v1/moved", moved);
  auto client = update::build_service_client(config());
  ASSERT_TRUE(client);
  auto answer = client->send(update::authorized_get(service_.api_url() + "/v1/moved", "tok"));
  ASSERT_TRUE(answer) << answer.error().log_text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_TRUE(service_.hits("/v1/elsewhere").empty()) << "the bearer was carried to the redirect's target";
}

}  // namespace
