#include "update/service.h"

#include "auth/auth.h"

namespace update {

net::ClientOptions service_client_options(const mavren::ServiceConfig& config,
                                          std::chrono::milliseconds total_timeout) {
  net::ClientOptions options;
  options.total_timeout = total_timeout;
  options.follow_redirects = false;
  options.ca_file = config.ca_file;
  options.connect_to = config.connect_to;
  return options;
}

util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config) {
  auto client = net::Client::build(service_client_options(config, std::chrono::seconds(120)));
  if (!client) return util::fail(util::ErrorCode::failed, CLIENT_UNPREPARED);
  return client;
}

net::Request authorized_request(std::string method, const std::string& url, const std::string& token) {
  net::Request request;
  request.method = std::move(method);
  request.url = url;
  request = auth::add_launcher_headers(std::move(request));
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

net::Request authorized_get(const std::string& url, const std::string& token) {
  return authorized_request("GET", url, token);
}

}  // namespace update
