// One freeze capture: threads, modules, adapters, wait chain, the dump
// profile chosen from the free space and the memory estimate, the dump, the
// metadata file and the pruning.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "freeze/collection.h"
#include "identity/identity.h"
#include "platform/disk_space.h"
#include "platform/os_file.h"
#include "platform/registry.h"
#include "platform/wait_chain.h"
#include "util/time.h"

namespace freeze::collection {

namespace fs = std::filesystem;

// Turns a hung game's process id and main thread id into a dump and a JSON file in the log folder,
// plus report lines for the caller. The long overload of collect_game_freeze drives the rest: it
// opens the process, samples threads and modules, and gathers the findings in one metadata object,
// which goes to the dump writer and is then completed with the outcome and saved. Failing to get
// the lock, the folder or the process ends the run with a single line; later failures become error
// entries or lines and the run goes on. Disk space, estimate, dump writer, clock and process
// opening come through CaptureSystem, while module, thread list, registry and wait-chain reads
// call the platform directly.
std::mutex FREEZE_CAPTURE_LOCK;

namespace {

constexpr uint64_t kMetadataOnlyBelow = 603'979'776;    // 576 MiB
constexpr uint64_t kFullEstimateBelow = 4'362'076'160;  // 4160 MiB
constexpr uint64_t kFullHeadroom = 536'870'912;         // 512 MiB
// Noted in the metadata when an initial sample is refused the full profile up front; a full dump
// that was tried and failed records the writer's own error instead.
constexpr std::string_view kDowngrade =
    "full memory exceeds available disk or capture size budget; using focused memory with explicit x86 "
    "stacks";
constexpr std::string_view kNoSpace = "insufficient verified free disk space for a memory dump";

// Writes the metadata file, replacing one of that name: a temporary created
// 0600 beside it, then moved into place.
util::Result<void> write_metadata(const fs::path& path, const SortedJson& metadata) {
  // The replace handler swaps invalid UTF-8 for a replacement character; the default handler would
  // throw, and one odd module path would then cost the whole file.
  const std::string text = metadata.dump(2, ' ', false, SortedJson::error_handler_t::replace);
  fs::path temporary = path;
  temporary += ".tmp";
  std::error_code ec;
  // Clears a temporary left by an earlier run so that create_new finds the name free. The result
  // is ignored because a missing file is the normal case.
  fs::remove(temporary, ec);
  {
    auto file = platform::PrivateFile::create_new(temporary);
    if (!file) return std::unexpected(file.error());
    if (auto w = file->write_at(0, text); !w) {
      file->close();
      fs::remove(temporary, ec);
      return w;
    }
    // Flushed before the rename, so an error that shows only now still leaves an existing file of
    // the final name untouched.
    if (auto f = file->flush(); !f) {
      file->close();
      fs::remove(temporary, ec);
      return f;
    }
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    // A second error code, because remove would overwrite ec, which the returned error still
    // needs.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return util::fail(util::ErrorCode::io, platform::os_error_text(ec), ec.message());
  }
  return {};
}

// A registry text value: strings with trailing NULs removed, multi-strings
// joined by line feeds; none for other types or a missing value.
std::optional<std::string> registry_text(const platform::RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value) return std::nullopt;
  if (value->type == platform::RegType::Sz || value->type == platform::RegType::ExpandSz) {
    std::string text = value->text;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }
  if (value->type == platform::RegType::MultiSz) {
    std::string text;
    // The strings "a" and "b" give "a", a line feed and "b"; an empty list gives an empty text,
    // not none.
    for (size_t i = 0; i < value->multi.size(); ++i) {
      if (i) text += '\n';
      text += value->multi[i];
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace

CaptureSystem system_capture() {
  CaptureSystem s;
  // Drops the error and keeps only "unknown", which the capture treats like too little space.
  s.free_disk_bytes = [](const fs::path& path) -> std::optional<uint64_t> {
    auto free = platform::free_disk_bytes(path);
    return free ? std::optional<uint64_t>(*free) : std::nullopt;
  };
  s.estimate_readable_bytes = [](const platform::ProcessHandle& p) { return estimate_readable_bytes(p); };
  s.write_dump = &platform::write_minidump;
  s.clock = framework::clock();
  s.open_process = [](uint32_t pid, uint32_t access) { return platform::ProcessHandle::open(pid, access); };
  return s;
}

// Seconds and milliseconds come from one count, so they cannot disagree: 5,007 ms past the epoch
// gives second 5 and the suffix 007. UTC and the zero padding make the names sort by time.
std::string capture_stem(std::chrono::system_clock::time_point now, uint32_t process_id, bool initial) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  return fmt::format("game-freeze-{}-{:03}-p{}-{}", util::format_utc(seconds, "%Y%m%d-%H%M%S"), ms % 1000,
                     process_id, initial ? "initial" : "followup");
}

std::vector<CapturedModule> list_game_modules(uint32_t process_id) {
  std::vector<CapturedModule> out;
  auto modules = platform::list_process_modules(process_id);
  if (!modules) return out;
  for (const platform::ModuleInfo& m : *modules) {
    // CapturedModule holds 32-bit addresses. The first test keeps the sum from wrapping; the
    // second drops modules that do not end below 4 GiB. Base 0xFFFF0000 with size 0x10000 ends
    // exactly at 4 GiB and is dropped, since its end would be cut to 0.
    if (m.base > UINT64_MAX - m.size || m.base + m.size >= (uint64_t{1} << 32)) continue;
    out.push_back(CapturedModule{m.name, m.path, static_cast<uint32_t>(m.base),
                                 static_cast<uint32_t>(m.base + m.size)});
  }
  return out;
}

std::vector<uint32_t> list_game_threads(uint32_t process_id, uint32_t main_thread_id) {
  std::vector<uint32_t> ids;
  // When the listing fails, ids stays empty and the answer is the main thread alone.
  if (auto threads = platform::list_process_threads(process_id)) ids = std::move(*threads);
  std::sort(ids.begin(), ids.end());
  // Taken out and put back in front, so the main thread appears exactly once even if the listing
  // lacks it: main 30 with 50, 30, 10 gives 30, 10, 50.
  std::erase(ids, main_thread_id);
  ids.insert(ids.begin(), main_thread_id);
  return ids;
}

SortedJson read_graphics_adapters() {
  SortedJson list = SortedJson::array();
  auto video = platform::RegistryKey::open(platform::Hive::LocalMachine,
                                           "SYSTEM\\CurrentControlSet\\Control\\Video", false);
  if (!video) return list;
  auto names = video->subkey_names();
  if (!names) return list;
  for (const std::string& name : *names) {
    auto adapter = video->open_subkey(name + "\\0000", false);
    if (!adapter) continue;
    auto description = registry_text(*adapter, "DriverDesc");
    // The description is the one required value; a missing version or date becomes null instead of
    // dropping the adapter.
    if (!description) continue;
    auto version = registry_text(*adapter, "DriverVersion");
    auto date = registry_text(*adapter, "DriverDate");
    SortedJson entry = SortedJson::object();
    entry["name"] = *description;
    entry["driverVersion"] = version ? SortedJson(*version) : SortedJson(nullptr);
    entry["driverDate"] = date ? SortedJson(*date) : SortedJson(nullptr);
    // Whole entries are compared, so an adapter found under several keys is listed once, while the
    // same name with another driver version or date stays separate.
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
  }
  return list;
}

// Answers an object in every case: either "error" alone, or "cycleDetected" with "nodes". A
// failure here therefore does not stop the capture.
SortedJson capture_main_wait_chain(uint32_t main_thread_id) {
  util::Result<platform::WaitChain> chain;
  {
    auto session = platform::WaitChainSession::open();
    if (!session) return SortedJson{{"error", session.error().message}};
    chain = session->thread_wait_chain(main_thread_id, 16);
  }  // the session is closed right after the call
  if (!chain) return SortedJson{{"error", chain.error().message}};
  SortedJson nodes = SortedJson::array();
  wait_chain_to_json(chain->nodes, chain->count, nodes);
  return SortedJson{{"cycleDetected", chain->cycle}, {"nodes", std::move(nodes)}};
}

uint64_t estimate_readable_bytes(const platform::ProcessHandle& process) {
  const std::vector<platform::MemoryRegion> map = process.memory_map();
  uint64_t address = 0, total = 0;
  while (true) {
    auto region = platform::query_region(map, address);
    if (!region) break;
    // Counts committed regions that are neither no-access nor guard pages. The sum stops at
    // UINT64_MAX instead of wrapping, since a wrapped, small total would make a full dump look
    // affordable.
    if (region->state == platform::MEM_COMMIT &&
        (region->protect & (platform::PAGE_NOACCESS | platform::PAGE_GUARD)) == 0)
      total = region->size > UINT64_MAX - total ? UINT64_MAX : total + region->size;
    // A region reaching the top of the address range has no next address; the sum would wrap and
    // restart the walk.
    if (region->base > UINT64_MAX - region->size) break;
    const uint64_t next = region->base + region->size;
    // A region that does not advance the address, such as one of size zero, would loop forever.
    if (next <= address) break;
    address = next;
  }
  return total;
}

std::vector<std::string> collect_game_freeze(uint32_t process_id, uint32_t main_thread_id,
                                             std::chrono::nanoseconds hung_time,
                                             const std::optional<fs::path>& log_folder, bool initial) {
  return collect_game_freeze(process_id, main_thread_id, hung_time, log_folder, initial, system_capture());
}

std::vector<std::string> collect_game_freeze(uint32_t process_id, uint32_t main_thread_id,
                                             std::chrono::nanoseconds hung_time,
                                             const std::optional<fs::path>& log_folder, bool initial,
                                             const CaptureSystem& system) {
  // C++ mutexes are not poisoned by a capture that threw: the lock is simply free again.
  std::unique_lock lock(FREEZE_CAPTURE_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) return {"game freeze collection skipped: another capture is running"};
  if (!log_folder) return {"game freeze collection skipped: the log folder is unavailable"};

  using namespace platform;
  auto process =
      system.open_process(process_id, PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE | PROCESS_VM_READ);
  if (!process) {
    // Second try without the right to duplicate handles: the capture then loses only the handle
    // data. If this fails too, its error is the one reported.
    process = system.open_process(process_id, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
    if (!process) return {"game freeze process could not be opened: " + process.error().message};
  }
  // Handle data only from a handle that may duplicate the game's handles.
  const bool handle_data = (process->access() & PROCESS_DUP_HANDLE) != 0;
  const framework::Clock& clock = *system.clock;
  // Taken before the sampling, so collectionMs covers threads, modules and dump attempts, but not
  // the metadata file or the pruning.
  const auto collection_start = clock.now();
  const uint64_t hung_seconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(hung_time).count());

  const std::vector<CapturedModule> modules = list_game_modules(process_id);
  std::vector<ThreadCapture> captures =
      capture_threads(list_game_threads(process_id, main_thread_id), *process, main_thread_id);
  // Holds the process by reference, so the reader must not outlive this call.
  const MemoryReader read = [&process](uint64_t address, std::span<uint8_t> out) {
    return process->read_memory(address, out);
  };
  ThreadSummary summary = summarize_threads(captures, modules, read, main_thread_id, hung_seconds);
  std::vector<std::string> lines = std::move(summary.lines);
  std::vector<MemoryRange> ranges = std::move(summary.memory_ranges);
  std::sort(ranges.begin(), ranges.end());
  // unique drops only neighbouring equals, hence the sort by address, then size. Two ranges
  // 0x1000/64 and one 0x1000/128 leave one of each; overlapping ranges are not merged.
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  SortedJson module_entries = SortedJson::array();
  modules_to_json(modules, module_entries);

  SortedJson metadata = SortedJson::object();
  metadata["schemaVersion"] = 1;
  metadata["launcherVersion"] = mavren::LAUNCHER_VERSION;
  metadata["capturedUtc"] = util::rfc3339_utc(std::chrono::system_clock::now());
  metadata["processId"] = process_id;
  metadata["mainThreadId"] = main_thread_id;
  metadata["hungSeconds"] = hung_seconds;
  metadata["sample"] = initial ? "initial" : "follow-up";
  metadata["contextArchitecture"] = CONTEXT_ARCHITECTURE;
  metadata["snapshotConsistency"] = SNAPSHOT_CONSISTENCY;
  // The lines and ranges were moved out of summary above; entries is still intact.
  metadata["threads"] = SortedJson(summary.entries);
  metadata["modules"] = std::move(module_entries);
  metadata["graphicsAdapters"] = read_graphics_adapters();
  metadata["mainWaitChain"] = capture_main_wait_chain(main_thread_id);
  metadata["handleDataRequested"] = handle_data;
  metadata["automaticMemoryUpload"] = false;
  metadata["errors"] = SortedJson::array();

  for (const SortedJson& adapter : metadata["graphicsAdapters"]) {
    auto text = [&](const char* key) {
      // The const operator[] needs the key to exist; read_graphics_adapters sets both keys used
      // here, with null for an unknown version, which prints as "unknown".
      const SortedJson& v = adapter[key];
      return v.is_string() ? v.get<std::string>() : std::string("unknown");
    };
    lines.push_back(fmt::format("game freeze graphics: {} driver {}", text("name"), text("driverVersion")));
  }

  // Captures may hold the game's memory: the folder is the owner's alone.
  (void)platform::restrict_folder_to_owner(*log_folder);
  const std::string stem = capture_stem(std::chrono::system_clock::now(), process_id, initial);
  const fs::path dump_path = *log_folder / (stem + ".dmp");
  fs::path partial_path = dump_path;
  // Gives "<stem>.dmp.partial", so an unfinished dump does not carry the final name.
  partial_path.replace_extension("dmp.partial");
  fs::path metadata_path = dump_path;
  metadata_path.replace_extension("json");

  const uint64_t estimate = system.estimate_readable_bytes(*process);
  const std::optional<uint64_t> free_bytes = system.free_disk_bytes(*log_folder);
  metadata["estimatedReadableBytes"] = estimate;
  metadata["freeDiskBytesBefore"] = free_bytes ? SortedJson(*free_bytes) : SortedJson(nullptr);

  // Unknown free space counts as too little. Exactly 576 MiB still gets a dump.
  if (!free_bytes || *free_bytes < kMetadataOnlyBelow) {
    metadata["dumpProfile"] = "metadata-only";
    metadata["errors"] = SortedJson::array({kNoSpace});
    lines.push_back(
        "game freeze dump skipped: not enough verified free disk space; 32-bit contexts saved in metadata");
    // Reported here too: a capture that saved nothing should say so.
    if (auto saved = write_metadata(metadata_path, metadata); !saved)
      lines.push_back("game freeze metadata could not be saved: " + saved.error().message);
    prune_old_captures(*log_folder, dump_path);
    return lines;
  }

  // Only an initial sample may be full, with an estimate below 4160 MiB and more than 512 MiB to
  // spare: an estimate of 2048 MiB needs over 2560 MiB free, and exactly 2560 gives a focused
  // dump.
  const bool full = initial && estimate<kFullEstimateBelow&& * free_bytes> estimate + kFullHeadroom &&
                    estimate + kFullHeadroom > estimate;
  metadata["dumpProfile"] = full ? "full-memory" : "focused";
  // A follow-up is focused by design, so it gets no downgrade note.
  if (initial && !full) metadata["errors"].push_back(kDowngrade);
  // The writer gets the metadata as it stands now; collectionMs and dumpBytes are added later and
  // reach only the JSON file.
  auto answer =
      write_minidump(*process, process_id, partial_path, metadata, ranges, full, handle_data, system);
  bool answered_full = full;
  if (full && !answer) {
    // Recorded before the retry, so the focused dump is written with metadata that already tells
    // why the full one failed. If the retry fails as well, its error is appended further down.
    metadata["errors"].push_back(answer.error());
    metadata["dumpProfile"] = "focused";
    answer = write_minidump(*process, process_id, partial_path, metadata, ranges, false, handle_data, system);
    answered_full = false;
  }
  const auto elapsed = clock.now() - collection_start;
  metadata["collectionMs"] =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (answer) {
    metadata["dumpBytes"] = *answer;
    std::error_code ec;
    // The final name appears only once the writer has succeeded.
    fs::rename(partial_path, dump_path, ec);
    if (ec) {
      lines.push_back("game freeze dump could not be finalized: " + platform::os_error_text(ec));
      std::error_code ignored;
      fs::remove(partial_path, ignored);
    } else {
      // The size is divided in whole MiB and rounds down: 5,767,168 bytes, or 5.5 MiB, prints as
      // 5.
      lines.push_back(fmt::format("game freeze dump saved as {} ({} memory, {} MiB); context stream 0x{:x}",
                                  dump_path.filename().string(), answered_full ? "full" : "focused",
                                  *answer / 1'048'576, FREEZE_METADATA_STREAM));
    }
  } else {
    metadata["errors"].push_back(answer.error());
    lines.push_back(
        fmt::format("game freeze dump failed: {}; 32-bit contexts saved in metadata", answer.error()));
  }
  // Runs after success and failure alike, and last among the metadata steps, so the file holds the
  // profile used, the errors and the timing.
  if (auto saved = write_metadata(metadata_path, metadata); !saved)
    lines.push_back("game freeze metadata could not be saved: " + saved.error().message);
  // Pruning comes after this capture's files are in place and still under the lock, so no other
  // capture is writing meanwhile.
  prune_old_captures(*log_folder, dump_path);
  return lines;
}

}  // namespace freeze::collection
