#include "update/service.h"

#include <chrono>

#include "auth/auth.h"

namespace update {

util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config) {
  net::ClientOptions options;
  options.total_timeout = std::chrono::seconds(120);
  options.follow_redirects = false;
  options.ca_file = config.ca_file;
  options.connect_to = config.connect_to;
  auto client = net::Client::build(std::move(options));
  if (!client) return util::fail(util::ErrorCode::failed, CLIENT_UNPREPARED);
  return client;
}

net::Request authorized_get(const std::string& url, const std::string& token) {
  net::Request request;
  request.url = url;
  request = auth::add_launcher_headers(std::move(request));
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

}  // namespace update
