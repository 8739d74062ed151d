// The service client of the launch preparation's game-file list and game
// files, and their authorised GET. Any thread; no state.
#pragma once

#include <string>

#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace update {

inline constexpr const char* CLIENT_UNPREPARED = "Could not prepare a connection.";

// 120 s in all, no redirects; everything else as the HTTP client's defaults.
util::Result<net::Client> build_service_client(const mavren::ServiceConfig& config);

// A GET of `url` with the launcher headers and "Authorization: Bearer <token>",
// to be sent on the caller's service client.
net::Request authorized_get(const std::string& url, const std::string& token);

}  // namespace update
