/*
 * Fits the service API's client options and authorised request to the game-file calls; a client
 * that cannot be built gives one fixed sentence, without the cause.
 */
#include "update/service.h"

#include <chrono>

#include "auth/auth.h"

namespace update {

util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config) {
  auto client = net::Client::build(auth::service_client_options(config, std::chrono::seconds(120)));
  if (!client) return util::fail(util::ErrorCode::failed, CLIENT_UNPREPARED);
  return client;
}

net::Request authorized_get(const std::string& url, const std::string& token) {
  return auth::authorized_request("GET", url, token);
}

}  // namespace update
