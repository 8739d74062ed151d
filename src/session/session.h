// The player's service session as the launcher uses it: the session cookie
// read from a web view, the game token it is exchanged for (GameSession),
// the game-access check during play, the environment that hands the session
// to the game, the match-server lookup of a join, and the game's session file
// with the refresh thread that keeps it current while the game runs.
//
// Threads: read_webview_cookie, request_game_token and find_match_server wait
// for the cookie store, which the framework answers on the main loop, so they
// run on runtime workers or plain threads only; on the main thread they fail
// at once. The token requests and the match lookup read the cookie anew,
// build their own client and drop it.
// The game session has two locks: SESSION_OWNER (the game whose session is
// current), held while the session file is written or deleted, and
// CURRENT_GAME_TOKEN, held only to copy or replace; SESSION_OWNER comes first,
// and neither is held while CURRENT_GAME is taken. One detached refresh thread
// per started game. Nothing here logs a status, cookie, token or failure
// detail; only remove_session_file logs, and only a removal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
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

// The match join's own sentences.
inline constexpr const char* MATCH_UNAVAILABLE = "That match is not available.";
inline constexpr const char* SIGN_IN_TO_JOIN = "Sign in again to join the match.";
inline constexpr const char* MATCH_SERVER_NOT_READY = "The match server is not ready yet.";
inline constexpr const char* TOO_MANY_ATTEMPTS = "Too many attempts. Wait a minute and try again.";

inline constexpr std::chrono::seconds SESSION_CLIENT_TIMEOUT{10};
inline constexpr std::string_view SESSION_COOKIE = "jwt_session";
inline constexpr std::string_view GAME_TOKEN_PATH = "/v2/users/launcher/game-token";
inline constexpr std::string_view GAME_ACCESS_PATH = "/v2/launcher/access";
inline constexpr std::string_view WEBSOCKET_COOKIE = "jwt_websocket_session";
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

// The client of the game token, the access check and the match lookup:
// `timeout` in all, no redirects, bodies of 200 and 403 answers only, up to
// 64 KiB, and an answer whose body failed still tells its status. The
// launcher always takes SESSION_CLIENT_TIMEOUT; tests pass a shorter one.
util::Result<net::Client> build_session_client(const mavren::ServiceConfig& config,
                                               std::chrono::milliseconds timeout = SESSION_CLIENT_TIMEOUT);

// The value of the first cookie named exactly `name` that applies to the API
// base, from the window's web view.
util::Result<std::string> read_webview_cookie(const framework::Window& window,
                                              const mavren::ServiceConfig& config, std::string_view name);

// Exchanges the window's session cookie for a game token. Every failure is
// one of the sentences above.
util::Result<GameSession> request_game_token(const framework::Window& window,
                                             const mavren::ServiceConfig& config,
                                             std::chrono::milliseconds timeout = SESSION_CLIENT_TIMEOUT);

// True only for a 403 whose body is a JSON object with `code` "game_banned";
// every failure counts as no known ban.
bool is_game_access_banned(const mavren::ServiceConfig& config, const std::string& token,
                           std::chrono::milliseconds timeout = SESSION_CLIENT_TIMEOUT);

// "mt_" and 12 of A-Z, a-z, 0-9, "_" and "-": exactly 15 bytes.
bool is_valid_match_id(std::string_view id);

// The strict reader of the match-server answer: an object with a string
// `address` (once, others ignored) or an array of exactly that string.
util::Result<std::string> read_match_server(std::string_view body);

// The address of the game server that hosts a valid match id: the window's
// websocket cookie authorises the lookup. Every failure is a sentence of the
// join; nothing of the lookup is logged.
util::Result<std::string> find_match_server(const framework::Window& window,
                                            const mavren::ServiceConfig& config, std::string_view match_id);

// MAVREN_API_URL, MAVREN_AUTH_VALUE and MAVREN_STEAM_ID, in that order.
std::vector<std::pair<std::string, std::string>> game_environment(const mavren::ServiceConfig& config,
                                                                  const GameSession& session);

// The session file below the game folder.
std::filesystem::path session_file(const std::filesystem::path& game_folder);

// The game whose session is current (its process id; 0 for none).
struct SessionOwner {
  std::mutex mutex;
  uint32_t process_id = 0;
};
extern SessionOwner SESSION_OWNER;

// Records the game as the session's owner, writes the session file and
// starts the refresh thread.
void start_game_session(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                        const std::filesystem::path& game_folder, const GameSession& session,
                        uint32_t process_id);

// The game token most recently handed to the game (without "Bearer ").
std::optional<std::string> current_game_token();
void set_current_game_token(std::optional<std::string> token);

// The session file's exact text; none when the token or the Steam id fails
// its character test (then no file may be written).
std::optional<std::string> session_file_text(const mavren::ServiceConfig& config, const GameSession& session);
// Hands the token on, then writes the file beside its place and moves it in
// (the game may read it at any moment); csgo_gc is never created and a failed
// write is ignored. Callers hold SESSION_OWNER.
void write_session_file(const mavren::ServiceConfig& config, const std::filesystem::path& game_folder,
                        const GameSession& session);

// Half the token's lifetime to the half second, at least 15 s (and at most a
// day, so a huge lifetime cannot overflow the clock).
std::chrono::milliseconds refresh_wait(uint64_t expires_in);
enum class RefreshWait { due, ended };
// Sleeps in 5-s polls on the runtime's clock until `wait` has passed (due)
// or the session's game is no longer current and running (ended).
RefreshWait wait_for_refresh(std::chrono::milliseconds wait, uint32_t process_id);
// The refresh thread's body.
void run_session_refresh(framework::AppHandle app, mavren::ServiceConfig config,
                         std::filesystem::path game_folder, GameSession session, uint32_t process_id);

// Deletes csgo_gc/mavren_session.txt in the game folder; logs when it did.
void remove_session_file();

}  // namespace session
