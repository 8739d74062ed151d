// One map of the player's list brought up to date from Steam: the details
// request, the item rules, the download streamed to disk with throttled
// progress, then the extraction, checks, install, record and preview.
#include <charconv>
#include <exception>
#include <future>
#include <system_error>

#include "framework/app.h"
#include "framework/clock.h"
#include "logs/logs.h"
#include "net/download.h"
#include "workshop/file_ops.h"
#include "workshop/workshop.h"

namespace workshop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDetailsUnloaded = "Steam map details could not be loaded";
constexpr const char* kInvalidDetails = "Steam returned invalid map details";
constexpr const char* kUnusable = "Steam did not provide a usable CS:GO map";

std::unexpected<util::Error> invalid() {
  return util::fail(util::ErrorCode::invalid, kInvalidDetails);
}

// The members of one object, each looked up once; a missing required one or
// a value of another type makes the answer invalid.
util::Result<const util::Json*> member(const util::Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return util::fail(util::ErrorCode::invalid, kInvalidDetails, std::string("missing ") + key);
    return nullptr;
  }
  // Points into `object`, so the result is valid only while the parsed document lives. Null stands
  // for an absent optional member.
  return &*it;
}

util::Result<uint64_t> unsigned_member(const util::Json& object, const char* key, uint64_t max) {
  const util::Json* v = MAVREN_TRY(member(object, key, true));
  auto n = util::jsonread::read_unsigned(*v, max, "an unsigned integer");
  if (!n) return util::fail(util::ErrorCode::invalid, kInvalidDetails, key);
  return *n;
}

// An absent optional member reads as an empty string, but one that is present with another type
// still fails, optional or not.
util::Result<std::string> string_member(const util::Json& object, const char* key, bool required) {
  const util::Json* v = MAVREN_TRY(member(object, key, required));
  if (!v) return std::string();
  if (!v->is_string()) return util::fail(util::ErrorCode::invalid, kInvalidDetails, key);
  return v->get<std::string>();
}

util::Result<SteamItem> read_item(const util::Json& j) {
  if (!j.is_object()) return util::fail(util::ErrorCode::invalid, kInvalidDetails, "an item is no object");
  SteamItem item;
  // The UINT32_MAX bound makes the narrowing cast lossless: a larger number fails in
  // unsigned_member instead of being cut to its low 32 bits.
  item.result = static_cast<uint32_t>(MAVREN_TRY(unsigned_member(j, "result", UINT32_MAX)));
  item.consumer_app_id = static_cast<uint32_t>(MAVREN_TRY(unsigned_member(j, "consumer_app_id", UINT32_MAX)));
  item.banned = static_cast<uint32_t>(MAVREN_TRY(unsigned_member(j, "banned", UINT32_MAX)));
  item.file_size = MAVREN_TRY(string_member(j, "file_size", true));
  item.filename = MAVREN_TRY(string_member(j, "filename", true));
  item.file_url = MAVREN_TRY(string_member(j, "file_url", true));
  item.time_updated = MAVREN_TRY(unsigned_member(j, "time_updated", UINT64_MAX));
  item.preview_url = MAVREN_TRY(string_member(j, "preview_url", false));
  return item;
}

// Reads a decimal size sent as text. "+12" gives 12, since from_chars takes no plus sign itself;
// "", "+", "-5" and "12a" give none, and so does 18446744073709551616, which is one more than 64
// bits can hold.
std::optional<uint64_t> read_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool ends_with_vpk(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.ends_with(".vpk");
}

// Runs file work on the blocking pool and waits; none when the task itself failed.
template <class F>
auto on_blocking_pool(framework::Runtime& runtime, F fn) -> std::optional<decltype(fn())> {
  try {
    // What `fn` throws comes out of get() and is logged below. When `fn` itself returns a Result,
    // callers have two layers to test: the optional for the task, then the Result for the work.
    auto future = runtime.spawn_blocking(std::move(fn));
    return future.get();
  } catch (const std::exception& e) {
    logs::write_line(logs::Level::Error, std::string("workshop file task failed: ") + e.what());
  } catch (...) {
    logs::write_line(logs::Level::Error, "workshop file task failed");
  }
  return std::nullopt;
}

}  // namespace

util::Result<SteamItem> read_steam_details(std::string_view body) {
  auto doc = util::parse_json_strict(body);
  if (!doc || !doc->is_object()) return invalid();
  const util::Json* response = MAVREN_TRY(member(*doc, "response", true));
  if (!response->is_object()) return invalid();
  const util::Json* details = MAVREN_TRY(member(*response, "publishedfiledetails", true));
  if (!details->is_array()) return invalid();
  std::optional<SteamItem> last;
  // Every element must read correctly, so one bad item fails the whole answer. If there are
  // several, the last one counts; an empty array leaves `last` unset and becomes not_found.
  for (const auto& element : *details) last = MAVREN_TRY(read_item(element));
  if (!last) return util::fail(util::ErrorCode::not_found, "Steam did not find that map");
  return *last;
}

util::Result<SteamItem> fetch_steam_item(const net::Client& client, const std::string& id,
                                         const mavren::ServiceConfig& config) {
  // Works on a copy of the caller's options, so the smaller body limit applies to this request
  // alone.
  net::ClientOptions options = client.options();
  // One byte over the limit is enough to tell an answer that is too large.
  options.max_body = MAX_STEAM_DETAILS_BYTES + 1;
  options.read_body_if = [](long status) { return status >= 200 && status <= 299; };
  auto details_client = net::Client::build(options);
  if (!details_client) return util::fail(util::ErrorCode::failed, kDetailsUnloaded);
  net::Request request;
  request.method = "POST";
  request.url = config.steam_web_api_url + STEAM_DETAILS_PATH;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // %5B0%5D is "[0]" in form encoding. The id is inserted without escaping, so it must already
  // have passed is_workshop_id, as it has in sync_one_map.
  request.body = "itemcount=1&publishedfileids%5B0%5D=" + id;
  auto response = details_client->send(request);
  if (!response) {
    if (response.error().code == util::ErrorCode::too_large)
      return util::fail(util::ErrorCode::too_large, "Steam map details are too large");
    return util::fail(util::ErrorCode::failed, kDetailsUnloaded);
  }
  if (response->status < 200 || response->status > 299)
    return util::fail(util::ErrorCode::refused, kDetailsUnloaded);
  // A body of exactly MAX_STEAM_DETAILS_BYTES + 1 is within the client's limit and is caught here.
  if (response->body.size() > MAX_STEAM_DETAILS_BYTES)
    return util::fail(util::ErrorCode::too_large, "Steam map details are too large");
  return read_steam_details(response->body);
}

util::Result<ValidItem> validate_steam_item(const SteamItem& item, const mavren::ServiceConfig& config) {
  auto size = read_size(item.file_size);
  if (!size) return util::fail(util::ErrorCode::invalid, "Steam reported an invalid map size");
  auto url = util::parse_url(item.file_url);
  if (!url) return util::fail(util::ErrorCode::invalid, "Steam returned an invalid map URL");
  // All rules must hold together, and a failure of any gives the same message. The size must lie
  // between 1 and MAX_MAP_DOWNLOAD_BYTES, both included; download_map_file relies on that upper
  // bound in its arithmetic. A missing port counts as the https default.
  bool usable = item.result == 1 && item.consumer_app_id == CSGO_WORKSHOP_APP_ID && item.banned == 0 &&
                !(item.filename.size() >= 4 && ends_with_vpk(item.filename)) && *size >= 1 &&
                *size <= MAX_MAP_DOWNLOAD_BYTES && item.time_updated != 0 && url->scheme == "https" &&
                url->host && *url->host == config.steam_download_host && url->username.empty() &&
                url->password.empty() && (!url->port || *url->port == 443);
  if (!usable) return util::fail(util::ErrorCode::refused, kUnusable);
  // Returns the address as Steam wrote it, not in its parsed form. The same text is later stored
  // in the metadata and handed to is_installed_current.
  return ValidItem{item.file_url, *size};
}

// Streams the map to `target` and succeeds only if exactly `size` bytes arrived. The callbacks
// check each piece before it is counted, stop the transfer when the selection changes, and limit
// how often progress is reported. Expects a `size` that validate_steam_item has accepted.
util::Result<uint64_t> download_map_file(const net::Client& client, const std::string& address, uint64_t size,
                                         const path& target, const std::string& id,
                                         const framework::AppHandle* app, uint64_t generation) {
  report_progress(app, id, "downloading", 0, size);
  const auto clock = framework::clock();
  // A callback can only answer false, so it notes its reason here for the error mapping after
  // run(). This and the other captured locals are declared before `download` and so outlive it.
  enum class Why { none, generation, larger } why = Why::none;
  uint64_t received = 0;
  framework::Clock::time_point last_report{};

  net::DownloadOptions options;
  options.max_bytes = MAX_MAP_DOWNLOAD_BYTES;
  options.in_place = true;
  // The client's wait for data (20 s for the sync's client) also bounds the connection.
  options.stall_timeout = client.options().read_timeout;
  // Only 200 is accepted, not the whole 2xx range. Setting last_report here starts the first
  // interval at the answer, so the first piece does not trigger a report at once.
  options.accept = [&](long status) {
    last_report = clock->now();
    return status == 200;
  };
  options.admit = [&](size_t piece) {
    if (WORKSHOP_SELECTION_GENERATION.load() != generation) {
      why = Why::generation;
      return false;
    }
    // `received` never exceeds `size`, which is at most the maximum, so the subtraction cannot
    // wrap, and the first test keeps the sum from overflowing. With size 100 and 90 received, a
    // piece of 10 is admitted and one of 11 is refused.
    if (piece > MAX_MAP_DOWNLOAD_BYTES - received || received + piece > size) {
      why = Why::larger;
      return false;
    }
    received += piece;
    return true;
  };
  options.progress = [&](const net::Progress& p) {
    if (p.final) return;
    auto now = clock->now();
    // Reaching the full size is reported even within the interval, so the shown progress does not
    // stick just short of the end.
    if (p.done == size || now - last_report >= DOWNLOAD_PROGRESS_INTERVAL) {
      report_progress(app, id, "downloading", p.done, size);
      last_report = now;
    }
  };
  net::Download download(client, net::Request{"GET", address, {}, std::nullopt}, target, std::move(options));
  auto run = download.run();
  if (!run) {
    // The noted reasons are tested before the error code, because they say more exactly why the
    // transfer was stopped.
    if (why == Why::generation)
      return util::fail(util::ErrorCode::cancelled, "Workshop selection changed; restarting sync");
    if (why == Why::larger)
      return util::fail(util::ErrorCode::too_large, "The Steam download is larger than expected");
    const auto& e = run.error();
    // A too-large error counts as refused only if the announced length was over the limit and no
    // byte had arrived. Once data has come in, it is reported further down as larger than
    // expected.
    if (e.code == util::ErrorCode::refused ||
        (e.code == util::ErrorCode::too_large && download.announced() &&
         *download.announced() > MAX_MAP_DOWNLOAD_BYTES && download.received() == 0))
      return util::fail(util::ErrorCode::refused, "Steam did not serve the map");
    if (e.code == util::ErrorCode::io)
      return util::fail(util::ErrorCode::io, "The map could not be saved", e.log_text());
    if (e.code == util::ErrorCode::too_large)
      return util::fail(util::ErrorCode::too_large, "The Steam download is larger than expected");
    if (download.status() == 0)
      return util::fail(util::ErrorCode::failed, "The map could not be downloaded from Steam", e.log_text());
    return util::fail(util::ErrorCode::failed, "The Steam download stopped", e.log_text());
  }
  if (auto kept = download.keep(); !kept)
    return util::fail(util::ErrorCode::io, "The map could not be saved", kept.error().log_text());
  // `admit` stops only a body that runs over; one that ends early is found here.
  if (download.received() != size)
    return util::fail(util::ErrorCode::failed, "The Steam download is incomplete");
  return download.received();
}

util::Result<void> sync_one_map(const path& game_folder, const std::string& id, const SyncContext& context) {
  // The id becomes part of the request body, the folder and possibly the map's file name, so it is
  // checked before any use.
  if (!is_workshop_id(id)) return util::fail(util::ErrorCode::invalid, "The workshop ID is invalid");
  const framework::AppHandle* app = context.app;
  report_progress(app, id, "checking", 0, std::nullopt);
  const SteamItem item = MAVREN_TRY(fetch_steam_item(*context.client, id, *context.config));
  const ValidItem valid = MAVREN_TRY(validate_steam_item(item, *context.config));
  const path folder = MAVREN_TRY(map_folder(game_folder, id));
  MAVREN_TRY(check_work_files(folder));

  // The task runs on another thread and is given its own copies of the folder, the item and the
  // address.
  auto current = on_blocking_pool(*context.runtime, [folder, item, address = valid.address] {
    return is_installed_current(folder, item, address);
  });
  if (!current) return util::fail(util::ErrorCode::failed, "The installed map could not be checked");
  if (*current) {
    report_progress(app, id, "preview", 0, std::nullopt);
    // The map is already in place, so a failed preview is only logged. This branch returns before
    // the cleanup at the end of the function, so it removes the preview's temporary itself.
    if (auto p = download_map_preview(folder, item, *context.client, *context.config); !p) {
      logs::write_line(logs::Level::Warn, p.error().message);
      (void)remove_entry(folder / PREVIEW_TEMP);
    }
    report_progress(app, id, "ready", valid.size, valid.size);
    return {};
  }

  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::fail(util::ErrorCode::io, "The workshop folder could not be created", ec.message());
  }
  const path download = folder / DOWNLOAD_FILE;
  const path extracted = folder / EXTRACTED_FILE;
  // The steps run inside a lambda so that an early return, including those of MAVREN_TRY, leaves
  // only the lambda and still reaches the cleanup below.
  auto pass = [&]() -> util::Result<void> {
    const uint64_t received = MAVREN_TRY(
        download_map_file(*context.client, valid.address, valid.size, download, id, app, context.generation));
    report_progress(app, id, "extracting", received, received);
    auto unpacked = on_blocking_pool(*context.runtime,
                                     [download, extracted] { return extract_map(download, extracted); });
    if (!unpacked) return util::fail(util::ErrorCode::failed, "The map could not be extracted");
    ExtractedMap extraction = MAVREN_TRY(std::move(*unpacked));
    const std::optional<std::string>& zip_name = extraction.name;
    // The name comes from the archive's map entry if there is one, else from Steam's file name,
    // else from the id: "123" gives workshop_123 and thus the file workshop_123.bsp.
    std::string map = zip_name                            ? *zip_name
                      : map_name_from_path(item.filename) ? *map_name_from_path(item.filename)
                                                          : "workshop_" + id;
    report_progress(app, id, "verifying", received, valid.size);
    // Decoded maps were hashed as they were written; a copied one is read back.
    MapHash hash;
    if (extraction.hash) {
      hash = std::move(*extraction.hash);
    } else {
      auto hashed = on_blocking_pool(*context.runtime, [extracted] { return hash_map_file(extracted); });
      // The first test is for a task that failed to run, the second for a file that could not be
      // hashed; both end with the same message.
      if (!hashed || !*hashed) return util::fail(util::ErrorCode::failed, "The map could not be checked");
      hash = **hashed;
    }
    const path target = folder / (map + ".bsp");
    // The map's name is known only after extraction, so this check cannot be made along with
    // check_work_files. It covers the backup path too and must come before the install.
    if (is_link(target) || is_link(backup_path(target)))
      return util::fail(util::ErrorCode::refused, "Workshop files cannot be links");
    MAVREN_TRY(install_map_file(extracted, target));
    // Written only after the install succeeded, so a failed install does not record a version that
    // is not in place.
    MAVREN_TRY(write_map_metadata(
        folder, InstalledMap{item.time_updated, valid.address, map, hash.size, hash.sha256}));
    report_progress(app, id, "preview", received, valid.size);
    // The map is installed and recorded by now, so a missing preview does not make the pass fail.
    if (auto p = download_map_preview(folder, item, *context.client, *context.config); !p)
      logs::write_line(logs::Level::Warn, p.error().message);
    report_progress(app, id, "ready", received, valid.size);
    return {};
  };
  auto result = pass();
  // No temporary outlives a pass, whatever its end.
  for (const char* temp : {DOWNLOAD_FILE, EXTRACTED_FILE, METADATA_TEMP, PREVIEW_TEMP})
    (void)remove_entry(folder / temp);
  return result;
}

}  // namespace workshop
