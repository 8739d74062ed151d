// The service client of the launch preparation's game-file list and game
// files, and their authorised GET; the options every service client starts
// from. Any thread; no state.
#pragma once

#include <chrono>
#include <string>

#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace update {

inline constexpr const char* CLIENT_UNPREPARED = "Could not prepare a connection.";

// `total_timeout` in all, no redirects, this configuration's CA file and
// connect-to entries; everything else as the HTTP client's defaults.
net::ClientOptions service_client_options(const mavren::ServiceConfig& config,
                                          std::chrono::milliseconds total_timeout);

// 120 s in all, no redirects; everything else as the HTTP client's defaults.
util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config);

// A request of `method` to `url` with the launcher headers and
// "Authorization: Bearer <token>", to be sent on the caller's service client.
net::Request authorized_request(std::string method, const std::string& url, const std::string& token);

// authorized_request of a GET.
net::Request authorized_get(const std::string& url, const std::string& token);

}  // namespace update
