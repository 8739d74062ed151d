// The player's service session as the launcher uses it: the session cookie
// read from a web view, the game token it is exchanged for (GameSession),
// the game-access check during play, the environment that hands the session
// to the game, and the game's session file.
//
// Threads: read_webview_cookie and request_game_token wait for the cookie
// store, which the framework answers on the main loop, so they run on runtime
// workers or plain threads only; on the main thread they fail at once. The
// rest runs on any thread. No shared state, no locks: every call reads the
// cookie anew, builds its own client and drops it. Nothing here logs (no
// status, cookie, token or failure detail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "net/http.h"
#include "service_config/service_config.h"
#include "util/error.h"

namespace session {

// The sentences the callers pass on (and the log uploader compares verbatim).
inline constexpr const char* SIGN_IN_AGAIN = "Sign in again to start the game.";
inline constexpr const char* COOKIE_UNREADABLE = "Your sign-in could not be read. Sign in again.";
inline constexpr const char* CLIENT_UNPREPARED = "The game sign-in could not be prepared.";
inline constexpr const char* UNREACHABLE = "MAVREN could not be reached. Try again.";
inline constexpr const char* UNEXPECTED_ANSWER = "MAVREN sent an unexpected answer. Try again.";
inline constexpr const char* GAME_BANNED =
    "Your game access is banned. Open a ticket in the Discord server to appeal.";
inline constexpr const char* ACCOUNT_REFUSED =
    "Your account cannot start the game. Sign in again or contact support.";
inline constexpr const char* LINK_STEAM = "Link a Steam account before playing.";
inline constexpr const char* UPDATE_LAUNCHER = "Update the launcher to keep playing.";
inline constexpr const char* TOO_MANY_STARTS = "Too many game starts. Wait a minute and try again.";

inline constexpr std::string_view SESSION_COOKIE = "jwt_session";
inline constexpr std::string_view GAME_TOKEN_PATH = "/v2/users/launcher/game-token";
inline constexpr std::string_view GAME_ACCESS_PATH = "/v2/launcher/access";
// The most of a token or access answer's body that is read.
inline constexpr uint64_t ANSWER_BODY_LIMIT = 64 * 1024;

struct GameSession {
  std::string token;
  uint64_t expires_in = 0;
  std::string steam64;
  bool operator==(const GameSession&) const = default;
};

// The strict reader of the token answer: an object with token, expires_in and
// steam64 (each once, others ignored) or an array of exactly those three.
util::Result<GameSession> read_game_session(std::string_view body);

// The client of the game token, the access check and the match lookup: 10 s
// in all, no redirects, bodies of 200 and 403 answers only, up to 64 KiB,
// and an answer whose body failed still tells its status.
util::Result<net::Client> build_session_client(const mavren::ServiceConfig& config);

// The value of the first cookie named exactly `name` that applies to the API
// base, from the window's web view.
util::Result<std::string> read_webview_cookie(const framework::Window& window,
                                              const mavren::ServiceConfig& config, std::string_view name);

// Exchanges the window's session cookie for a game token. Every failure is
// one of the sentences above.
util::Result<GameSession> request_game_token(const framework::Window& window,
                                             const mavren::ServiceConfig& config);

// True only for a 403 whose body is a JSON object with `code` "game_banned";
// every failure counts as no known ban.
bool is_game_access_banned(const mavren::ServiceConfig& config, const std::string& token);

// MAVREN_API_URL, MAVREN_AUTH_VALUE and MAVREN_STEAM_ID, in that order.
std::vector<std::pair<std::string, std::string>> game_environment(const mavren::ServiceConfig& config,
                                                                  const GameSession& session);

// Deletes csgo_gc/mavren_session.txt in the game folder; logs when it did.
void remove_session_file();

}  // namespace session
