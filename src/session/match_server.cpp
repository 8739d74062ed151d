// The match id rule and the lookup of the game server that hosts a match.
#include <array>

#include "session/session.h"
#include "util/json.h"

namespace session {
namespace {

constexpr std::string_view kMatchIdPrefix = "mt_";
constexpr size_t kMatchIdLength = 15;
constexpr std::array<std::string_view, 1> kMatchServerFields = {"address"};

bool is_match_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

util::Result<std::string> match_server_answer(const net::Response& answer) {
  // A body cut short by the total time-out is no answer, whatever the status.
  if (answer.body_error && answer.body_error->code == util::ErrorCode::timeout)
    return util::fail(UNREACHABLE);
  switch (answer.status) {
    case 200: {
      if (answer.body_error) return util::fail(util::ErrorCode::invalid, UNEXPECTED_ANSWER);
      auto address = read_match_server(answer.body);
      if (!address) return util::fail(util::ErrorCode::invalid, UNEXPECTED_ANSWER);
      return address;
    }
    case 401:
      return util::fail(util::ErrorCode::refused, SIGN_IN_TO_JOIN);
    case 403:
    case 404:
      return util::fail(util::ErrorCode::not_found, MATCH_UNAVAILABLE);
    case 409:
      return util::fail(util::ErrorCode::unavailable, MATCH_SERVER_NOT_READY);
    case 429:
      return util::fail(util::ErrorCode::refused, TOO_MANY_ATTEMPTS);
    default:
      return util::fail(UNREACHABLE);
  }
}

}  // namespace

bool is_valid_match_id(std::string_view id) {
  if (id.size() != kMatchIdLength || !id.starts_with(kMatchIdPrefix)) return false;
  for (char c : id.substr(kMatchIdPrefix.size()))
    if (!is_match_id_char(c)) return false;
  return true;
}

util::Result<std::string> read_match_server(std::string_view body) {
  auto json = util::parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  auto record =
      MAVREN_TRY(util::jsonread::RecordReader::open(*json, "MatchServer", kMatchServerFields, false));
  return util::jsonread::read_string(*MAVREN_TRY(record.required(0)));
}

util::Result<std::string> find_match_server(const framework::Window& window,
                                            const mavren::ServiceConfig& config, std::string_view match_id) {
  // The id goes into the request's path: only a valid one may.
  if (!is_valid_match_id(match_id)) return util::fail(util::ErrorCode::invalid, MATCH_UNAVAILABLE);
  const std::string cookie = MAVREN_TRY(read_webview_cookie(window, config, WEBSOCKET_COOKIE));
  const net::Client client = MAVREN_TRY(build_session_client(config));
  net::Request request;
  request.url = config.api_url + "/socket/matches/" + std::string(match_id) + "/server";
  request.headers.emplace_back("Authorization", "Bearer " + cookie);
  auto answer = client.send(request);
  // No answer at all, a header the client refused included.
  if (!answer) return util::fail(UNREACHABLE);
  return match_server_answer(*answer);
}

}  // namespace session
