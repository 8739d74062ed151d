#include "updater/updater.h"

#include <fmt/format.h>

#include "framework/clock.h"
#include "game/game.h"
#include "logs/logs.h"
#include "settings/settings.h"

namespace updater {
namespace {

using util::ErrorCode;

bool has_pending_update() {
  std::lock_guard lock(UPDATER_STATE.mutex);
  return UPDATER_STATE.state.pending_update.has_value();
}

bool check_is_due() {
  const auto now = framework::clock()->now();
  std::lock_guard lock(UPDATER_STATE.mutex);
  const auto& last = UPDATER_STATE.state.last_check;
  if (!last) return true;
  auto elapsed = std::chrono::floor<std::chrono::seconds>(now - *last);
  if (elapsed.count() < 0) elapsed = std::chrono::seconds(0);
  return elapsed >= UPDATE_CHECK_MAX_AGE;
}

bool auto_update_on(const framework::AppHandle& app) {
  return settings::current_settings(app).autoUpdate;
}

}  // namespace

util::Result<void> check_launcher_update(const framework::AppHandle& app) {
  if (UPDATE_INSTALLING.load()) return {};
  auto updater = UpdaterBuilder(app).timeout(UPDATE_CHECK_TIMEOUT).build();
  util::Result<std::optional<Update>> outcome =
      updater ? updater->check() : util::Result<std::optional<Update>>(std::unexpected(updater.error()));
  // An install that started meanwhile owns the state: this outcome is stale.
  if (UPDATE_INSTALLING.load()) return {};
  if (!outcome) {
    logs::warn(fmt::format("launcher update check failed: {}", outcome.error().log_text()));
    return util::fail(ErrorCode::failed, std::string(CHECK_FAILED), outcome.error().log_text());
  }
  const auto now = framework::clock()->now();
  if (!*outcome) {
    {
      std::lock_guard lock(UPDATER_STATE.mutex);
      UPDATER_STATE.state.pending_update.reset();
      UPDATER_STATE.state.last_check = now;
    }
    report_up_to_date(app);
    return {};
  }
  std::string version = (*outcome)->version();
  logs::info(fmt::format("launcher update {} is available", version));
  {
    std::lock_guard lock(UPDATER_STATE.mutex);
    UPDATER_STATE.state.pending_update = std::move(**outcome);
    UPDATER_STATE.state.last_check = now;
  }
  report_update_available(app, std::move(version));
  return {};
}

void run_auto_update_loop(framework::AppHandle app, std::stop_token stop) {
  const auto clock = framework::clock();
  for (;;) {
    (void)app.runtime().block_on([&app] { return check_launcher_update(app); });
    while (!stop.stop_requested() && has_pending_update() && auto_update_on(app)) {
      if (game::GAME_RUNNING.load()) {
        if (!clock->sleep_for(AUTO_UPDATE_RETRY_DELAY, stop)) return;
        continue;
      }
      (void)app.runtime().block_on([&app] { return install_pending_update(app); });
      break;
    }
    if (!clock->sleep_for(AUTO_UPDATE_INTERVAL, stop)) return;
  }
}

util::Result<void> ensure_launch_allowed(const framework::AppHandle& app) {
  if (check_is_due()) (void)check_launcher_update(app);
  if (!has_pending_update()) return {};
  emit_update_status(app);
  if (auto_update_on(app)) app.runtime().spawn([app] { install_in_background(app); });
  return util::fail(ErrorCode::refused, std::string(UPDATE_TO_PLAY));
}

util::Result<void> install_pending_update(const framework::AppHandle& app) {
  bool idle = false;
  if (!UPDATE_INSTALLING.compare_exchange_strong(idle, true)) {
    emit_update_status(app);
    return {};
  }
  struct ClearFlag {
    ~ClearFlag() { UPDATE_INSTALLING.store(false); }
  } clear_flag;

  std::optional<Update> update;
  {
    std::lock_guard lock(UPDATER_STATE.mutex);
    if (UPDATER_STATE.state.status_record.status == UpdateState::downloading) return {};
    if (!UPDATER_STATE.state.pending_update)
      return util::fail(ErrorCode::not_found, std::string(ALREADY_UP_TO_DATE));
    update = UPDATER_STATE.state.pending_update;
  }
  if (game::GAME_RUNNING.load()) return util::fail(ErrorCode::in_use, std::string(CLOSE_GAME_FIRST));

  logs::info(fmt::format("installing launcher update {}", update->version()));
  report_download_started(app);
  uint64_t downloaded = 0, last_reported = 0;
  auto package = update->download(
      [&](size_t piece, std::optional<uint64_t> total) {
        downloaded += piece;
        if (downloaded - last_reported >= UPDATE_PROGRESS_STEP || (total && downloaded == *total)) {
          last_reported = downloaded;
          report_download_progress(app, downloaded, total);
        }
      },
      [] { logs::info("launcher update downloaded"); });

  std::string_view sentence = INSTALL_FAILED;
  util::Error error;
  if (!package) {
    error = package.error();
  } else if (game::GAME_RUNNING.load()) {
    // The game started during the download: an installer run now would
    // replace the launcher under it.
    sentence = CLOSE_GAME_FIRST;
    error = util::Error(ErrorCode::in_use, "the game started while the update was downloaded");
  } else {
    error = update->install(app, std::move(*package)).error();
  }
  logs::error(fmt::format("launcher update failed: {}", error.log_text()));
  report_update_failed(app, sentence);
  return util::fail(error.code == ErrorCode::in_use ? ErrorCode::in_use : ErrorCode::failed,
                    std::string(sentence), error.log_text());
}

void install_in_background(framework::AppHandle app) {
  (void)install_pending_update(app);
}

util::Result<void> install_launcher_update(const framework::AppHandle& app) {
  logs::info("player requested launcher update");
  if (UPDATE_INSTALLING.load()) {
    emit_update_status(app);
    return {};
  }
  if (game::GAME_RUNNING.load()) return util::fail(ErrorCode::in_use, std::string(CLOSE_GAME_FIRST));
  MAVREN_TRY(check_launcher_update(app));
  if (!has_pending_update()) return {};
  return install_pending_update(app);
}

}  // namespace updater
