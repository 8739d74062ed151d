// The service API client beside the launcher headers, against the fake
// service over loopback: the options every service client starts from, and
// the authorised request that the game files, the map list and the log
// upload send.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "identity/identity.h"
#include "support/fake_service.h"

// The answers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using testsupport::FakeService;

TEST(ServiceClient, OptionsAreTheTimeOutAndNoRedirectsOverTheConfiguration) {
  mavren::ServiceConfig config;
  config.ca_file = "/tmp/test-ca.pem";
  config.connect_to = {"api.mavren.example:443:127.0.0.1:4443"};
  const net::ClientOptions options = auth::service_client_options(config, std::chrono::seconds(120));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(120));
  EXPECT_FALSE(options.follow_redirects);
  EXPECT_FALSE(options.redirect_rule);
  EXPECT_EQ(options.ca_file, config.ca_file);
  EXPECT_EQ(options.connect_to, config.connect_to);
  const net::ClientOptions defaults;
  EXPECT_EQ(options.connect_timeout, defaults.connect_timeout);
  EXPECT_EQ(options.read_timeout, defaults.read_timeout);
  EXPECT_EQ(options.max_body, defaults.max_body);
}

TEST(ServiceClient, AnAuthorisedRequestCarriesTheLauncherHeadersAndTheBearer) {
  FakeService service(testsupport::free_loopback_port(), testsupport::free_loopback_port());
  ASSERT_TRUE(service.start());
  service.answer("POST", "/v1/upload", {.body = "{}"});
  mavren::ServiceConfig config;
  config.api_url = service.api_url();
  auto client = net::Client::build(auth::service_client_options(config, std::chrono::seconds(10)));
  ASSERT_TRUE(client);
  net::Request request = auth::authorized_request("POST", service.api_url() + "/v1/upload", "tok-9");
  request.body = "{}";
  request.headers.emplace_back("Content-Type", "application/json");
  ASSERT_TRUE(client->send(request));
  auto hits = service.hits("/v1/upload");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].method, "POST");
  EXPECT_EQ(hits[0].headers.at("authorization"), "Bearer tok-9");
  EXPECT_EQ(hits[0].headers.at("x-mavren-launcher-key"), testsupport::kLauncherKey);
  EXPECT_EQ(hits[0].headers.at("x-mavren-launcher-version"), std::string(mavren::LAUNCHER_VERSION));
}

}  // namespace
