// The service client of the launch preparation's game-file list and game
// files, and their authorised GET, built on the service API client's options
// and authorised request (auth/auth.h). Any thread; no state.
#pragma once

#include <string>

#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace update {

inline constexpr const char* CLIENT_UNPREPARED = "Could not prepare a connection.";

// 120 s in all, no redirects; everything else as the HTTP client's defaults.
util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config);

// auth::authorized_request of a GET.
net::Request authorized_get(const std::string& url, const std::string& token);

}  // namespace update
