// The record's file and the load-once cache in SettingsState.
#include <system_error>

#include "platform/atomic_file.h"
#include "settings/internal.h"
#include "settings/settings.h"

namespace settings {
namespace {

LauncherSettings load_from_file(const framework::AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return {};
  auto text = platform::read_file(*path);
  if (!text) return {};
  // Any fault gives the whole default record; the file stays until the next save.
  return read_settings_file(*text).value_or(LauncherSettings{});
}

}  // namespace

namespace detail {

std::mutex& writer_lock() {
  static std::mutex mutex;
  return mutex;
}

util::Result<void> write_settings_locked(const framework::AppHandle& app, const LauncherSettings& settings) {
  auto path = settings_path(app);
  if (!path) return util::fail(std::string(SAVE_FAILED));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return util::fail(std::string(SAVE_FAILED));
  // The writer lock excludes this process's writers only; a temporary older
  // than any save takes (write and fsync of a small file) is a killed
  // writer's leftover, whichever process made it.
  platform::remove_stale_temporaries(*path, STALE_TEMPORARY_AGE);
  if (!platform::write_file_atomic(*path, settings_file_text(settings)))
    return util::fail(std::string(SAVE_FAILED));
  auto state = app.state<SettingsState>();
  std::lock_guard lock(state->mutex);
  state->settings = settings;
  return {};
}

}  // namespace detail

std::optional<std::filesystem::path> settings_path(const framework::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir || dir->empty()) return std::nullopt;
  return std::filesystem::path(*dir) / SETTINGS_FILE_NAME;
}

LauncherSettings current_settings(const framework::AppHandle& app) {
  auto state = app.state<SettingsState>();
  std::lock_guard lock(state->mutex);
  if (!state->settings) state->settings = load_from_file(app);
  return *state->settings;
}

util::Result<void> write_settings(const framework::AppHandle& app, const LauncherSettings& settings) {
  std::lock_guard writer(detail::writer_lock());
  return detail::write_settings_locked(app, settings);
}

}  // namespace settings
