// The session cookie, the game token and the game-access check.
#include <array>
#include <chrono>

#include "auth/auth.h"
#include "session/session.h"
#include "util/json.h"
#include "util/url.h"

namespace session {
namespace {

constexpr std::string_view kBanCode = "game_banned";
// read_game_session reads these by position: 0 is the token, 1 expires_in, 2 steam64. Keep both in
// step.
constexpr std::array<std::string_view, 3> kGameSessionFields = {"token", "expires_in", "steam64"};

// A 403 body that names the ban: a JSON object whose `code` is exactly the string.
bool names_ban(const net::Response& answer) {
  // A body that did not arrive properly cannot prove a ban, so it counts as none, as malformed
  // JSON does below.
  if (answer.body_error) return false;
  auto body = util::parse_json_strict(answer.body);
  if (!body || !body->is_object()) return false;
  auto code = body->find("code");
  // The type is checked before the conversion, which would throw on a non-string. A numeric code
  // such as 403 is therefore simply no ban.
  return code != body->end() && code->is_string() && code->get<std::string>() == kBanCode;
}

// The status picks the outcome. Bodies matter only for 200 and 403, the same two statuses
// build_session_client reads bodies for; a new case that needs its body must be added there too.
util::Result<GameSession> token_answer(const net::Response& answer) {
  switch (answer.status) {
    case 200: {
      if (answer.body_error) {
        // The total time-out counts as no answer, whenever it strikes.
        if (answer.body_error->code == util::ErrorCode::timeout) return util::fail(UNREACHABLE);
        // With any other body failure the service did answer, so this is reported as an unexpected
        // answer and not as unreachable.
        return util::fail(util::ErrorCode::invalid, UNEXPECTED_ANSWER);
      }
      auto read = read_game_session(answer.body);
      if (!read) return util::fail(util::ErrorCode::invalid, UNEXPECTED_ANSWER);
      return read;
    }
    case 401:
      return util::fail(util::ErrorCode::refused, SIGN_IN_AGAIN);
    case 403:
      if (answer.body_error && answer.body_error->code == util::ErrorCode::timeout)
        return util::fail(UNREACHABLE);
      // A 403 stays a refusal even when its body is unreadable: names_ban is then false and the
      // general account message is used.
      return util::fail(util::ErrorCode::refused, names_ban(answer) ? GAME_BANNED : ACCOUNT_REFUSED);
    case 409:
      return util::fail(util::ErrorCode::refused, LINK_STEAM);
    case 426:
      return util::fail(util::ErrorCode::refused, UPDATE_LAUNCHER);
    case 429:
      return util::fail(util::ErrorCode::refused, TOO_MANY_STARTS);
    // Every status not listed, 404 and 500 among them, is reported like a missing answer.
    default:
      return util::fail(UNREACHABLE);
  }
}

}  // namespace

// All three fields are required; the first one missing or of the wrong type fails the whole read,
// so no partly filled session is returned.
util::Result<GameSession> read_game_session(std::string_view body) {
  auto json = util::parse_json_strict(body);
  if (!json) return std::unexpected(json.error());
  auto record =
      MAVREN_TRY(util::jsonread::RecordReader::open(*json, "GameSession", kGameSessionFields, false));
  GameSession session;
  session.token = MAVREN_TRY(util::jsonread::read_string(*MAVREN_TRY(record.required(0))));
  // The limit is the full range of the type, so arithmetic on expires_in has to allow for very
  // large values.
  session.expires_in =
      MAVREN_TRY(util::jsonread::read_unsigned(*MAVREN_TRY(record.required(1)), UINT64_MAX, "u64"));
  session.steam64 = MAVREN_TRY(util::jsonread::read_string(*MAVREN_TRY(record.required(2))));
  return session;
}

util::Result<net::Client> build_session_client(const mavren::ServiceConfig& config,
                                               std::chrono::milliseconds timeout) {
  net::ClientOptions options = auth::service_client_options(config, timeout);
  options.max_body = ANSWER_BODY_LIMIT;
  // Only these answers have a body any caller reads; the rest end at their headers.
  options.read_body_if = [](long status) { return status == 200 || status == 403; };
  options.keep_failed_bodies = true;
  auto client = net::Client::build(std::move(options));
  if (!client) return util::fail(util::ErrorCode::failed, CLIENT_UNPREPARED);
  return client;
}

// Blocks until the cookie store answers, so it has to be called off the main thread.
util::Result<std::string> read_webview_cookie(const framework::Window& window,
                                              const mavren::ServiceConfig& config, std::string_view name) {
  auto base = util::parse_url(config.api_url);
  if (!base) return util::fail(util::ErrorCode::invalid, "The service address is not a valid URL.");
  // The cookie store answers on the main loop: waiting for it there would
  // hold up the very loop that must answer.
  if (window.app().on_main_thread())
    return util::fail(util::ErrorCode::unavailable, COOKIE_UNREADABLE,
                      "the cookie store was asked on the main thread");
  auto cookies = window.cookies_for_url(base->href());
  if (!cookies) return util::fail(util::ErrorCode::io, COOKIE_UNREADABLE);
  // The first cookie with this name wins if the store returns several.
  for (const auto& cookie : *cookies)
    if (cookie.name == name) return cookie.value;
  // Having no such cookie is treated as being signed out, hence the sign-in message.
  return util::fail(util::ErrorCode::not_found, SIGN_IN_AGAIN);
}

util::Result<GameSession> request_game_token(const framework::Window& window,
                                             const mavren::ServiceConfig& config,
                                             std::chrono::milliseconds timeout) {
  // Read first, so that without a session cookie no client is built and nothing is sent. This also
  // binds the whole function to threads other than the main one.
  const std::string cookie = MAVREN_TRY(read_webview_cookie(window, config, SESSION_COOKIE));
  const net::Client client = MAVREN_TRY(build_session_client(config, timeout));
  net::Request request;
  request.method = "POST";
  request.url = config.api_url + std::string(GAME_TOKEN_PATH);
  // The cookie comes from the webview's store, so it is copied into the header by hand.
  request.headers.emplace_back("Cookie", std::string(SESSION_COOKIE) + "=" + cookie);
  request = auth::add_launcher_headers(std::move(request));
  auto answer = client.send(request);
  // No answer at all, a header the client refused included.
  if (!answer) return util::fail(UNREACHABLE);
  return token_answer(*answer);
}

// True only on explicit evidence: a 403 whose body carries the ban code. A client that cannot be
// built, a missing answer, another status or a plain 403 all give false, so false does not mean
// that access was granted.
bool is_game_access_banned(const mavren::ServiceConfig& config, const std::string& token,
                           std::chrono::milliseconds timeout) {
  auto client = build_session_client(config, timeout);
  if (!client) return false;
  net::Request request;
  request.url = config.api_url + std::string(GAME_ACCESS_PATH);
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = client->send(request);
  return answer && answer->status == 403 && names_ban(*answer);
}

std::vector<std::pair<std::string, std::string>> game_environment(const mavren::ServiceConfig& config,
                                                                  const GameSession& session) {
  // The token goes in with its Bearer prefix, the same form is_game_access_banned sends as its
  // Authorization header. The expiry is not passed on.
  return {{"MAVREN_API_URL", config.api_url},
          {"MAVREN_AUTH_VALUE", "Bearer " + session.token},
          {"MAVREN_STEAM_ID", session.steam64}};
}

}  // namespace session
