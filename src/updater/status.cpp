#include "updater/status.h"

#include "game/game.h"

namespace updater {

using util::or_null;

// Never destroyed: a detached install or check may still change it while the
// process exits.
UpdaterStateLock& UPDATER_STATE = *new UpdaterStateLock;
std::atomic<bool> UPDATE_INSTALLING{false};

namespace {

template <class Change>
void change_and_emit(const framework::AppHandle& app, Change change) {
  const bool running = game::GAME_RUNNING.load();
  LauncherUpdateStatus copy;
  {
    std::lock_guard lock(UPDATER_STATE.mutex);
    auto& record = UPDATER_STATE.state.status_record;
    record.game_running = running;
    change(record);
    copy = record;
  }
  if (app) (void)app.emit_to("main", std::string(UPDATE_EVENT), to_json(copy));
}

}  // namespace

std::string_view to_string(UpdateState state) {
  switch (state) {
    case UpdateState::current:
      return "current";
    case UpdateState::available:
      return "available";
    case UpdateState::downloading:
      return "downloading";
    case UpdateState::failed:
      return "failed";
  }
  return "current";
}

util::Json to_json_value(const LauncherUpdateStatus& s) {
  util::Json j = util::Json::object();
  j["status"] = std::string(to_string(s.status));
  j["version"] = or_null(s.version);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["error"] = or_null(s.error);
  j["gameRunning"] = s.game_running;
  return j;
}

std::string to_json(const LauncherUpdateStatus& s) {
  return util::to_compact_json(to_json_value(s));
}

void report_up_to_date(const framework::AppHandle& app) {
  change_and_emit(app, [](LauncherUpdateStatus& r) {
    r.status = UpdateState::current;
    r.version.reset();
    r.downloaded = 0;
    r.total.reset();
    r.error.reset();
  });
}

void report_update_available(const framework::AppHandle& app, std::string version) {
  change_and_emit(app, [&version](LauncherUpdateStatus& r) {
    r.version = std::move(version);
    r.error.reset();
    if (r.status != UpdateState::downloading) r.status = UpdateState::available;
  });
}

void report_download_started(const framework::AppHandle& app) {
  change_and_emit(app, [](LauncherUpdateStatus& r) {
    r.status = UpdateState::downloading;
    r.downloaded = 0;
    r.total.reset();
    r.error.reset();
  });
}

void report_download_progress(const framework::AppHandle& app, uint64_t downloaded,
                              std::optional<uint64_t> total) {
  change_and_emit(app, [&](LauncherUpdateStatus& r) {
    r.downloaded = downloaded;
    r.total = total;
  });
}

void report_update_failed(const framework::AppHandle& app, std::string_view message) {
  change_and_emit(app, [message](LauncherUpdateStatus& r) {
    r.status = UpdateState::failed;
    r.error = std::string(message);
  });
}

void emit_update_status(const framework::AppHandle& app) {
  change_and_emit(app, [](LauncherUpdateStatus&) {});
}

LauncherUpdateStatus update_status_snapshot() {
  LauncherUpdateStatus copy;
  {
    std::lock_guard lock(UPDATER_STATE.mutex);
    copy = UPDATER_STATE.state.status_record;
  }
  copy.game_running = game::GAME_RUNNING.load();
  return copy;
}

void reset_updater_state_for_tests() {
  {
    std::lock_guard lock(UPDATER_STATE.mutex);
    UPDATER_STATE.state = UpdaterState{};
  }
  UPDATE_INSTALLING.store(false);
}

}  // namespace updater
