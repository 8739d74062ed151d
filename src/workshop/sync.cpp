// The workshop sync: the service's map list, the pruning of unlisted maps and
// the per-map pipeline for every "ready" map, one sync at a time.
#include <exception>

#include "auth/auth.h"
#include "framework/app.h"
#include "game/discovery.h"
#include "logs/logs.h"
#include "session/session.h"
#include "workshop/workshop.h"

namespace workshop {

// Held for the whole of sync_maps, so a second sync waits until the first has pruned, downloaded
// and returned.
framework::TicketMutex WORKSHOP_SYNC_LOCK;
// Raised by each sync_workshop call. A running sync compares it with the value it read at its
// start and stops when the two differ.
std::atomic<uint64_t> WORKSHOP_SELECTION_GENERATION{0};

namespace {

constexpr const char* kListUnloaded = "The workshop map list could not be loaded";
constexpr const char* kListTooLarge = "The workshop map list is too large";
constexpr const char* kListInvalid = "The workshop map list is invalid";

}  // namespace

util::Result<net::Client> build_sync_client(const mavren::ServiceConfig& config) {
  net::ClientOptions options = auth::service_client_options(config, std::chrono::seconds(300));
  // The list, details and preview clients are built from copies of this client's options, so the
  // timeout set here carries over to them.
  options.read_timeout = std::chrono::seconds(20);
  auto client = net::Client::build(std::move(options));
  if (!client)
    return util::fail(util::ErrorCode::failed, "The workshop connection could not be prepared",
                      client.error().log_text());
  return client;
}

util::Result<std::vector<MapEntry>> read_map_list(std::string_view body) {
  auto fail = [] { return util::fail(util::ErrorCode::invalid, kListInvalid); };
  auto doc = util::parse_json_strict(body);
  if (!doc || !doc->is_object()) return fail();
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return fail();
  std::vector<MapEntry> out;
  // One malformed item rejects the whole list. Skipping it instead would leave its id out of the
  // set that sync_maps prunes by. Any status text is accepted here; sync_maps picks out the
  // "ready" ones.
  for (const auto& item : *items) {
    if (!item.is_object()) return fail();
    auto id = item.find("id");
    auto status = item.find("status");
    if (id == item.end() || status == item.end() || !id->is_string() || !status->is_string()) return fail();
    out.push_back(MapEntry{id->get<std::string>(), status->get<std::string>()});
  }
  return out;
}

util::Result<void> sync_maps(const path& game_folder, const std::string& token,
                             const framework::AppHandle& app, const mavren::ServiceConfig& config) {
  auto guard = WORKSHOP_SYNC_LOCK.acquire();
  // Read after the lock is held, so a sync that had to wait starts with the current number and is
  // not stopped by changes made while it waited.
  const uint64_t generation = WORKSHOP_SELECTION_GENERATION.load();
  const net::Client client = MAVREN_TRY(build_sync_client(config));

  net::ClientOptions list_options = client.options();
  list_options.max_body = MAX_MAP_LIST_BYTES;
  list_options.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  auto list_client = net::Client::build(std::move(list_options));
  if (!list_client)
    return util::fail(util::ErrorCode::failed, "The workshop connection could not be prepared");
  const net::Request request = auth::authorized_request("GET", config.api_url + MAP_LIST_PATH, token);
  auto response = list_client->send(request);
  if (!response) {
    if (response.error().code == util::ErrorCode::too_large)
      return util::fail(util::ErrorCode::too_large, kListTooLarge);
    return util::fail(util::ErrorCode::failed, kListUnloaded);
  }
  if (response->status < 200 || response->status > 299)
    return util::fail(util::ErrorCode::refused, kListUnloaded);
  const std::vector<MapEntry> items = MAVREN_TRY(read_map_list(response->body));
  // Must come before the pruning, so that a list refused for its length changes nothing on disk.
  if (items.size() > MAX_MAP_LIST_ITEMS) return util::fail(util::ErrorCode::too_large, kListTooLarge);

  std::set<std::string> listed;
  // Takes the id of every item whatever its status, so a map that is listed but not yet "ready"
  // still counts as listed when maps are pruned.
  for (const auto& item : items) listed.insert(item.id);
  MAVREN_TRY(prune_unlisted_maps(game_folder, listed, &app));

  // Holds pointers to this function's locals and parameters. That works because sync_one_map
  // finishes its work before it returns.
  SyncContext context{&app, &app.runtime(), &client, &config, generation};
  uint64_t failed = 0;
  for (const auto& item : items) {
    if (item.status != "ready") continue;
    // Checked between maps, while download_map_file checks during a transfer. Stopping here is not
    // counted as a failure, but a transfer cancelled midway comes back as that map's error and is
    // counted.
    if (WORKSHOP_SELECTION_GENERATION.load() != generation) break;
    auto one = sync_one_map(game_folder, item.id, context);
    if (!one) {
      // A failed map does not end the loop; the rest are still tried, and the total decides the
      // result at the end.
      ++failed;
      logs::write_line(logs::Level::Warn, "workshop map " + item.id + ": " + one.error().message);
      report_progress(&app, item.id, "failed", 0, std::nullopt, one.error().message);
    } else {
      logs::write_line(logs::Level::Info, "workshop map " + item.id + " is installed");
    }
  }
  if (failed > 0)
    return util::fail(util::ErrorCode::failed, std::to_string(failed) + " Workshop map downloads failed");
  return {};
}

util::Result<void> sync_workshop(const framework::AppHandle& app, const framework::Window& window,
                                 const mavren::ServiceConfig& config) {
  // Raised before anything that can fail or wait, so a sync already running stops early and gives
  // up the lock that sync_maps will need.
  WORKSHOP_SELECTION_GENERATION.fetch_add(1);
  const session::GameSession game_session = MAVREN_TRY(session::request_game_token(window, config));
  auto steam = game::find_steam_folder();
  auto game_folder = game::find_game_folder(steam);
  if (!game_folder) return util::fail(util::ErrorCode::not_found, "Install CS:GO to download workshop maps");
  return sync_maps(*game_folder, game_session.token, app, config);
}

void sync_workshop_while_playing(framework::AppHandle app, path game_folder, std::string token,
                                 mavren::ServiceConfig config) {
  // Taken before `app` is moved into the task below. The task owns copies or moved values of all
  // it uses, since this function returns without waiting for it. Unlike sync_workshop it does not
  // raise the generation, so it queues behind a running sync instead of stopping it.
  framework::Runtime& runtime = app.runtime();
  runtime.spawn([app = std::move(app), game_folder = std::move(game_folder), token = std::move(token),
                 config = std::move(config)] {
    util::Result<void> done;
    try {
      done = sync_maps(game_folder, token, app, config);
    } catch (const std::exception& e) {
      // No caller waits for this task, so an exception is turned into an error and logged like any
      // other.
      done = util::fail(util::ErrorCode::failed, "The workshop sync failed", e.what());
    }
    if (!done) logs::write_line(logs::Level::Warn, "workshop sync while playing: " + done.error().message);
  });
}

}  // namespace workshop
