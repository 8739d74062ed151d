#include "game/game.h"

#include <filesystem>

#include "framework/app.h"
#include "platform/atomic_file.h"
#include "platform/terminate.h"
#include "util/json.h"

namespace game {

std::atomic<bool> GAME_RUNNING{false};
CurrentGame CURRENT_GAME;

namespace {
struct GameDirectory {
  std::mutex mutex;
  std::optional<std::string> saved;
};
GameDirectory GAME_DIRECTORY;
}  // namespace

bool is_game_confirmed() {
  std::lock_guard lock(CURRENT_GAME.mutex);
  const auto& r = CURRENT_GAME.record;
  return r && r->running.load() && r->reported.load();
}

void kill_running_game() {
  uint32_t pid = 0;
  {
    std::lock_guard lock(CURRENT_GAME.mutex);
    if (!CURRENT_GAME.record || !CURRENT_GAME.record->running.load()) return;
    pid = CURRENT_GAME.record->process_id;
  }
  (void)platform::terminate_process(pid);
}

void load_game_directory(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return;
  auto text = platform::read_file(std::filesystem::path(*dir) / "game-directory.json");
  if (!text) return;
  auto json = util::parse_json_strict(*text);
  if (!json || !json->is_string()) return;
  std::filesystem::path folder(json->get<std::string>());
  std::error_code ec;
  if (!folder.is_absolute() || !std::filesystem::is_regular_file(folder / "csgo.exe", ec)) return;
  std::lock_guard lock(GAME_DIRECTORY.mutex);
  GAME_DIRECTORY.saved = folder.string();
}

std::optional<std::string> saved_game_directory() {
  std::lock_guard lock(GAME_DIRECTORY.mutex);
  return GAME_DIRECTORY.saved;
}

}  // namespace game
