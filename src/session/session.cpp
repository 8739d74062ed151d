// The game's session: its file in the game folder and the refresh thread.
#include "session/session.h"

#include <algorithm>
#include <filesystem>

#include "framework/clock.h"
#include "framework/runtime.h"
#include "game/discovery.h"
#include "game/game.h"
#include "logs/logs.h"
#include "logs/panic.h"
#include "platform/atomic_file.h"
#include "platform/file_use.h"
#include "platform/thread.h"

namespace session {

SessionOwner SESSION_OWNER;

namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 5s;
constexpr auto kRetry = 15s;
// Half a day of seconds: the longest wait, a day.
constexpr uint64_t kMaxLifetime = 2 * 24 * 60 * 60;

struct CurrentGameToken {
  std::mutex mutex;
  std::optional<std::string> token;
};
CurrentGameToken CURRENT_GAME_TOKEN;

bool token_chars_ok(std::string_view token) {
  if (token.empty()) return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  });
}

bool steam_id_chars_ok(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Writes of the file that were killed mid-write leave temporaries holding the
// token. Every writer holds SESSION_OWNER, so none of them is live here.
void sweep_temporaries(const std::filesystem::path& file) {
  (void)platform::remove_stale_temporaries(file, std::chrono::seconds(0));
}

}  // namespace

std::filesystem::path session_file(const std::filesystem::path& game_folder) {
  return game_folder / "csgo_gc" / "mavren_session.txt";
}

std::optional<std::string> current_game_token() {
  std::lock_guard lock(CURRENT_GAME_TOKEN.mutex);
  return CURRENT_GAME_TOKEN.token;
}

void set_current_game_token(std::optional<std::string> token) {
  std::optional<std::string> old;
  std::lock_guard lock(CURRENT_GAME_TOKEN.mutex);
  old = std::exchange(CURRENT_GAME_TOKEN.token, std::move(token));
}

std::optional<std::string> session_file_text(const mavren::ServiceConfig& config,
                                             const GameSession& session) {
  if (!token_chars_ok(session.token) || !steam_id_chars_ok(session.steam64)) return std::nullopt;
  std::string text = "\"mavren_session\"\n{\n";
  text += "\t\"api_url\" \"" + config.api_url + "\"\n";
  text += "\t\"auth_value\" \"Bearer " + session.token + "\"\n";
  text += "\t\"steam_id\" \"" + session.steam64 + "\"\n";
  text += "}\n";
  return text;
}

void write_session_file(const mavren::ServiceConfig& config, const std::filesystem::path& game_folder,
                        const GameSession& session) {
  // First, so the monitor follows every token of the session, written or not.
  set_current_game_token(session.token);
  const auto text = session_file_text(config, session);
  if (!text) return;
  const auto file = session_file(game_folder);
  sweep_temporaries(file);
  // The parent must exist: csgo_gc is not created. The file holds the
  // player's bearer token: private, as the game runs as the player.
  (void)platform::write_private_file_atomic(file, *text);
}

std::chrono::milliseconds refresh_wait(uint64_t expires_in) {
  if (expires_in < 30) return kRetry;
  return std::chrono::milliseconds(std::min(expires_in, kMaxLifetime) * 500);
}

RefreshWait wait_for_refresh(std::chrono::milliseconds wait, uint32_t process_id) {
  const auto clock = framework::clock();
  const auto start = clock->now();
  for (;;) {
    if (clock->now() - start >= wait) return RefreshWait::due;
    clock->sleep_for(kPoll);
    {
      std::lock_guard lock(SESSION_OWNER.mutex);
      if (SESSION_OWNER.process_id != process_id) return RefreshWait::ended;
    }
    // Taken after SESSION_OWNER is released: the two locks never nest.
    const auto game = game::running_game();
    if (!game || game->process_id != process_id) return RefreshWait::ended;
  }
}

void run_session_refresh(framework::AppHandle app, mavren::ServiceConfig config,
                         std::filesystem::path game_folder, GameSession session, uint32_t process_id) {
  auto wait = refresh_wait(session.expires_in);
  while (wait_for_refresh(wait, process_id) == RefreshWait::due) {
    auto window = app.get_window("main");
    if (!window) {
      wait = kRetry;
      continue;
    }
    auto fresh = app.runtime().block_on([&] { return request_game_token(*window, config); });
    window.reset();
    if (!fresh) {
      wait = kRetry;  // the sentence is dropped; the file keeps the last good token
      continue;
    }
    std::lock_guard lock(SESSION_OWNER.mutex);
    if (SESSION_OWNER.process_id == process_id) write_session_file(config, game_folder, *fresh);
    wait = refresh_wait(fresh->expires_in);
  }
  std::lock_guard lock(SESSION_OWNER.mutex);
  // A newer start owns the session now: nothing of it is touched.
  if (SESSION_OWNER.process_id != process_id) return;
  SESSION_OWNER.process_id = 0;
  sweep_temporaries(session_file(game_folder));
  (void)platform::remove_file(session_file(game_folder));
  set_current_game_token(std::nullopt);
}

void start_game_session(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                        const std::filesystem::path& game_folder, const GameSession& session,
                        uint32_t process_id) {
  {
    std::lock_guard lock(SESSION_OWNER.mutex);
    SESSION_OWNER.process_id = process_id;
    write_session_file(config, game_folder, session);
  }
  auto thread = platform::start_thread("mv-game-session",
                                       [app, config, game_folder, session, process_id](std::stop_token) {
                                         run_session_refresh(app, config, game_folder, session, process_id);
                                       });
  if (!thread) logs::fatal(thread.error().log_text());
  thread->detach();
}

void remove_session_file() {
  // The saved folder first, then the Steam libraries (find_game_folder).
  auto folder = game::find_game_folder(game::find_steam_folder());
  if (!folder) return;
  const auto file = session_file(*folder);
  bool removed = false;
  {
    // Taken after the search: GAME_DIRECTORY and this lock never nest.
    std::lock_guard lock(SESSION_OWNER.mutex);
    sweep_temporaries(file);
    removed = platform::remove_file(file).has_value();
  }
  if (removed) logs::write_line(logs::Level::Info, "removed the game session file");
}

}  // namespace session
