// The list request and the install with its window and events.
#include <fmt/format.h>

#include <algorithm>

#include "framework/clock.h"
#include "logs/logs.h"
#include "net/download.h"
#include "platform/anchored_folder.h"
#include "platform/thread.h"
#include "update/game_files.h"
#include "update/progress.h"
#include "update/service.h"
#include "util/json.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr const char* LIST_UNCHECKED = "The game files could not be checked. Try again.";
constexpr const char* LIST_UNREADABLE = "The game file list could not be read.";

// A failure has two texts: the sentence with the entry's name put into `form`, which ends up in
// the failed event, and `detail`, which is kept apart from it. fmt::runtime leaves the check of
// `form` to run time, so a form with a second {} would throw here.
std::unexpected<util::Error> sentence(const char* form, std::string_view name, std::string detail = {}) {
  return util::fail(util::ErrorCode::failed, fmt::format(fmt::runtime(form), name), std::move(detail));
}

// Only a digest that could ever match goes into an address.
bool is_digest(std::string_view text) {
  // Upper-case hex is turned away as well, since the digest is later compared byte for byte with
  // the download's.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Nothing at the target changes until the downloaded bytes have matched the entry's digest: they
// are written beside it first, and the swap comes last.
util::Result<void> install_one(const net::Client& client, const mavren::ServiceConfig& config,
                               const fs::path& game_folder, const std::string& token,
                               const FileEntry& entry) {
  const std::string_view name = entry.path;
  if (!is_digest(entry.sha256)) return sentence("{} failed its integrity check.", name);
  // Every folder below the game folder is made and opened without following a
  // link, and the file is written through the opened folder: a link in the
  // game folder (planted before or during the update) never carries the
  // write elsewhere.
  const auto place = game_file_place(entry.path);
  auto folder = platform::AnchoredFolder::open(game_folder, place.folders, true);
  if (!folder) return sentence("Could not write {}.", name, folder.error().log_text());
  const fs::path target = folder->entry(place.name);
  std::error_code ec;
  // The swap takes whatever exists at the target for the file's old content, a folder too, so a
  // folder is turned away before the download.
  if (fs::is_directory(target, ec)) return sentence("Could not write {}.", name, "a folder is in the way");
  // Both names stand in the target's own folder: `core.pak` gives `core.mavrennew` and
  // `core.mavrenold`. Files that differ just in their extension share these names, so entries must
  // be installed one at a time.
  const fs::path new_file = swap_path(target, "mavrennew");
  const fs::path old_file = swap_path(target, "mavrenold");

  net::DownloadOptions options;
  // The listed size only feeds the progress figures; the digest decides.
  options.max_bytes = GAME_FILE_MAX_BYTES;
  // The swap picks the content up under this name, so the target itself is not written by the
  // download.
  options.temp_path = new_file;
  net::Download download(client,
                         authorized_get(config.api_url + "/v2/launcher/gc/file/" + entry.sha256, token),
                         target, std::move(options));
  if (auto done = download.run(); !done) {
    const util::Error& e = done.error();
    if (e.code == util::ErrorCode::refused) {
      logs::warn(fmt::format("{} download answered {}", name, net::status_text(download.status())));
      return sentence("Could not download {}.", name, e.log_text());
    }
    // These two codes are taken as trouble on the local disk, the remaining ones as trouble with
    // the transfer.
    if (e.code == util::ErrorCode::io || e.code == util::ErrorCode::not_found)
      return sentence("Could not write {}.", name, e.log_text());
    return sentence("Could not download {}.", name, e.log_text());
  }
  // Dropping the download removes the unverified temporary.
  if (download.sha256() != entry.sha256) return sentence("{} failed its integrity check.", name);
  // Once kept, the temporary no longer goes away with the download; swap_in_game_file deletes it
  // on each of its failure paths.
  if (auto kept = download.keep(); !kept)
    return sentence("Could not write {}.", name, kept.error().log_text());
  return swap_in_game_file(target, new_file, old_file, name);
}

void emit_progress(const framework::AppHandle& app, const GameFileUpdatePlan& plan, const FileEntry& entry,
                   uint32_t completed, uint64_t bytes_done) {
  GameFilesProgress p;
  p.version = plan.version;
  p.file = entry.path;
  p.completed = completed;
  // The count is 32 bits wide, so a longer list is reported as UINT32_MAX files instead of
  // wrapping to a small number.
  p.total = static_cast<uint32_t>(std::min<size_t>(plan.files.size(), UINT32_MAX));
  p.bytes_done = bytes_done;
  p.bytes_total = plan.total_bytes;
  (void)app.emit(PROGRESS_EVENT, to_json(p));
}

}  // namespace

// Without decorations the window has no title bar to close it by, so install_game_files has to
// close it on both outcomes.
framework::WindowConfig update_window_config() {
  framework::WindowConfig w;
  w.label = UPDATE_WINDOW_LABEL;
  w.url = "updating.html";
  w.title = "Updating MAVREN";
  w.width = 460;
  w.height = 260;
  w.resizable = false;
  w.decorations = false;
  w.always_on_top = true;
  w.center = true;
  return w;
}

util::Result<GameFileList> fetch_game_file_list(const mavren::ServiceConfig& config,
                                                const std::string& token) {
  auto client = MAVREN_TRY(build_service_client(config));
  return fetch_game_file_list(client, config.api_url, token);
}

util::Result<GameFileList> fetch_game_file_list(const net::Client& service_client, const std::string& api_url,
                                                const std::string& token) {
  // The options are a copy, so the limits set here stay off the caller's client.
  net::ClientOptions options = service_client.options();
  options.max_body = MANIFEST_MAX_BYTES;
  // A body that breaks off is reported in body_error next to its status. Bodies of other statuses
  // are not read, so a 401 or 404 is judged by its status alone.
  options.keep_failed_bodies = true;
  options.read_body_if = [](long status) { return status == 200; };
  auto client = net::Client::build(std::move(options));
  if (!client) return util::fail(util::ErrorCode::failed, CLIENT_UNPREPARED, client.error().log_text());
  auto answer = client->send(authorized_get(api_url + "/v2/launcher/gc/manifest", token));
  if (!answer) return util::fail(util::ErrorCode::failed, LIST_UNCHECKED, answer.error().log_text());
  switch (answer->status) {
    case 200: {
      // A body still coming when the time-out ends is a request that did not
      // complete, not a list that cannot be read.
      if (answer->body_error && answer->body_error->code == util::ErrorCode::timeout)
        return util::fail(util::ErrorCode::failed, LIST_UNCHECKED, answer->body_error->log_text());
      // A body longer than MANIFEST_MAX_BYTES (4 * 1024 * 1024 = 4194304 bytes) belongs here too.
      if (answer->body_error)
        return util::fail(util::ErrorCode::invalid, LIST_UNREADABLE, answer->body_error->log_text());
      auto manifest = parse_manifest(answer->body);
      if (!manifest) return util::fail(util::ErrorCode::invalid, LIST_UNREADABLE, manifest.error().message);
      return GameFileList(std::move(*manifest));
    }
    case 401:
      return util::fail(util::ErrorCode::refused, "Sign in again to start the game.");
    // No list is a success of its own kind, which the caller can tell from a list with no files.
    case 404:
      return GameFileList(NoGameFileList{});
    case 426:
      return util::fail(util::ErrorCode::refused, "Update the launcher to keep playing.");
    default:
      logs::warn(fmt::format("game file list answered {}", answer->status));
      return util::fail(util::ErrorCode::failed, LIST_UNCHECKED, "status " + std::to_string(answer->status));
  }
}

util::Result<void> install_game_files(const framework::AppHandle& app, const mavren::ServiceConfig& config,
                                      const fs::path& game_folder, const std::string& token,
                                      const GameFileUpdatePlan& plan) {
  logs::info(fmt::format("game files {}: {} to install ({} bytes)", plan.version, plan.files.size(),
                         plan.total_bytes));
  auto window = MAVREN_TRY(app.create_window(update_window_config()));

  // The steps that can fail sit in a lambda so that MAVREN_TRY leaves only the lambda: the window
  // is then closed below whatever happened. Files swapped in before a failure stay, and the next
  // plan skips them because their digests match.
  auto run = [&]() -> util::Result<void> {
    auto client = MAVREN_TRY(build_service_client(config));
    uint64_t bytes_done = 0;
    for (size_t i = 0; i < plan.files.size(); ++i) {
      const FileEntry& entry = plan.files[i];
      const auto completed = static_cast<uint32_t>(std::min<size_t>(i, UINT32_MAX));
      // Each file is reported before and after its install. With sizes 10, 20 and 30, the second
      // file is announced with 1 completed and 10 bytes, then with 2 completed and 30 bytes.
      emit_progress(app, plan, entry, completed, bytes_done);
      MAVREN_TRY(install_one(client, config, game_folder, token, entry));
      logs::info(fmt::format("installed {}", entry.path));
      // The room left is tested before adding, so the sum stops at UINT64_MAX as the plan's total
      // does.
      bytes_done = bytes_done > UINT64_MAX - entry.size ? UINT64_MAX : bytes_done + entry.size;
      emit_progress(app, plan, entry, static_cast<uint32_t>(std::min<size_t>(i + 1, UINT32_MAX)), bytes_done);
    }
    return {};
  };

  auto done = run();
  if (done) {
    (void)window.close();
    return {};
  }
  const std::string& text = done.error().message;
  logs::error(fmt::format("game file update failed: {}", text));
  (void)app.emit(FAILED_EVENT, util::json_quote(text));
  // The window stays up for UPDATE_WINDOW_CLOSE_DELAY (6 s) so the message can be read, while the
  // error returns to the caller at once. The thread outlives this call, so it holds its own copy
  // of the window.
  auto closer = platform::start_thread("mv-update-close",
                                       [window](std::stop_token) { close_update_window_later(window); });
  if (closer)
    closer->detach();
  else
    (void)window.close();  // no thread to wait on: the window goes at once
  return done;
}

void close_update_window_later(framework::Window window) {
  framework::clock()->sleep_for(UPDATE_WINDOW_CLOSE_DELAY);
  (void)window.close();
}

}  // namespace update
