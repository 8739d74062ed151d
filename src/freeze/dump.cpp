// The capture's minidump (size and time budgets through the cancel callback,
// the sampled ranges through the memory callback, the metadata as a user
// stream, the finished file checked) and the pruning of old captures.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "freeze/collection.h"
#include "platform/os_file.h"
#include "util/json.h"
#include "util/utf8.h"

namespace freeze::collection {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = "game-freeze-";
// Pruning goes on until fewer than 4 groups remain, so normally three captures stay, the new one
// included.
constexpr size_t kKeepGroupsBelow = 4;
constexpr uint64_t kKeepTotalBytes = 0x200000000;  // 8 GiB

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Comparing with UINT64_MAX - b avoids the wrap that a + b could have, so a huge sum stays at
  // the maximum instead of looking small.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

// Unknown free space, or no more than the reserve, gives a limit of 0, and then any written byte
// exceeds the budget. Otherwise the limit is the space above the reserve, capped by the maximum
// for the kind of dump.
uint64_t dump_size_limit(std::optional<uint64_t> free_bytes, bool full) {
  const uint64_t reserve_adjusted =
      free_bytes && *free_bytes > DUMP_RESERVE_BYTES ? *free_bytes - DUMP_RESERVE_BYTES : 0;
  return std::min(reserve_adjusted, full ? FULL_DUMP_MAX : FOCUSED_DUMP_MAX);
}

// Called by the dump writer with the DumpBudget from write_minidump as param. It both feeds the
// extra memory ranges and enforces the limits while the file grows.
bool dump_budget_callback(void* param, const platform::MinidumpCallbackInput* input,
                          platform::MinidumpCallbackOutput* output) {
  if (!param || !input || !output) return false;
  auto* budget = static_cast<DumpBudget*>(param);
  switch (input->callback_type) {
    case platform::MINIDUMP_MEMORY_CALLBACK: {
      // Each memory callback hands out one range and moves next_range on. False after the last one
      // tells the writer that there are no more.
      if (budget->next_range >= budget->ranges.size()) return false;
      const MemoryRange& r = budget->ranges[budget->next_range++];
      output->memory_base = r.address;
      output->memory_size = r.size;
      return true;
    }
    case platform::MINIDUMP_CANCEL_CALLBACK: {
      bool cancel = false;
      if (budget->clock && budget->clock->now() - budget->start > budget->time_limit) cancel = true;
      // A file whose size cannot be read is treated like one that is too large, since the limit
      // could no longer be enforced.
      if (!budget->file) {
        cancel = true;
      } else if (auto size = budget->file->size(); !size || *size > budget->size_limit) {
        cancel = true;
      }
      // Remembered in the budget so that write_minidump can tell its own cancel from another
      // failure of the writer. It is never set back to false.
      if (cancel) budget->cancelled = true;
      // Asks the writer to keep sending cancel callbacks; without them the limits would not be
      // checked again during the write.
      output->check_cancel = true;
      output->cancel = cancel;
      return true;
    }
    default:
      return true;
  }
}

// Answers with the size of the finished dump or an error text. Once the file is created, every
// exit goes through finish, so a failed dump leaves no partial file unless its deletion fails.
std::expected<uint64_t, std::string> write_minidump(const platform::ProcessHandle& process,
                                                    uint32_t process_id, const fs::path& partial_path,
                                                    const SortedJson& metadata,
                                                    const std::vector<MemoryRange>& ranges, bool full,
                                                    bool handle_data, const CaptureSystem& system) {
  auto created = platform::PrivateFile::create_new(partial_path);
  if (!created) return std::unexpected(created.error().message);
  platform::PrivateFile& file = *created;
  auto finish = [&](std::expected<uint64_t, std::string> answer) {
    // Closed before the removal because Windows can refuse to delete a file that is still open.
    file.close();
    if (!answer) {
      std::error_code ec;
      fs::remove(partial_path, ec);  // a failure to delete is ignored
    }
    return answer;
  };

  std::optional<uint64_t> free_bytes;
  if (partial_path.has_parent_path() && system.free_disk_bytes)
    free_bytes = system.free_disk_bytes(partial_path.parent_path());
  const uint64_t size_limit = dump_size_limit(free_bytes, full);

  std::string stream;
  stream.reserve(128);
  try {
    // The replace handler turns invalid UTF-8 in the metadata into replacement characters instead
    // of throwing, so one odd string does not cost the whole dump.
    stream = metadata.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return finish(std::unexpected(std::string(ex.what())));
  }
  const platform::MinidumpUserStream user_stream{FREEZE_METADATA_STREAM, stream};

  const framework::Clock& clock = *system.clock;
  DumpBudget budget;
  // The time budget starts here, after the metadata is serialized, so it covers only the dump
  // itself.
  budget.start = clock.now();
  budget.time_limit = full ? framework::Clock::duration(45s) : framework::Clock::duration(15s);
  budget.file = &file;
  budget.ranges = ranges;
  budget.size_limit = size_limit;
  budget.clock = &clock;

  uint32_t type = full ? FULL_DUMP_TYPE : FOCUSED_DUMP_TYPE;
  if (handle_data) type |= platform::MiniDumpWithHandleData;
  auto written = system.write_dump(process, process_id, file, type, std::span(&user_stream, 1),
                                   &dump_budget_callback, &budget);
  const std::string last_error = written ? std::string() : written.error().message;

  auto size = file.size();
  if (!size) return finish(std::unexpected(size.error().message));
  // Tested before the writer's own error, because a cancelled write usually fails as well and the
  // budget is the real reason. The size is compared again since the file may have grown after the
  // last cancel callback.
  if (budget.cancelled || *size > size_limit) return finish(std::unexpected(std::string(BUDGET_EXCEEDED)));
  if (!written) return finish(std::unexpected("MiniDumpWriteDump: " + last_error));
  uint8_t magic[4] = {};
  auto read = file.read_at(0, magic);
  if (!read) return finish(std::unexpected(read.error().message));
  // A minidump begins with the signature MDMP. A file shorter than four bytes fails here as well.
  if (*read != 4 || std::string_view(reinterpret_cast<const char*>(magic), 4) != "MDMP")
    return finish(std::unexpected(std::string("invalid minidump header")));
  // Flushed before success is reported, so a late write error still turns into a failure and
  // removes the file.
  if (auto flushed = file.flush(); !flushed) return finish(std::unexpected(flushed.error().message));
  return finish(*size);
}

void prune_old_captures(const fs::path& log_folder, const fs::path& new_dump_path) {
  prune_old_captures(log_folder, new_dump_path, [](const fs::path& path) -> std::optional<uint64_t> {
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
  });
}

// Groups the dump and json files of each capture and deletes whole groups in name order, not by
// file time, until both the count and the total size are within their limits.
void prune_old_captures(const fs::path& log_folder, const fs::path& new_dump_path,
                        const FileSizeReader& size_of) {
  std::error_code ec;
  fs::directory_iterator it(log_folder, ec);
  if (ec) return;
  struct Group {
    std::vector<fs::path> files;
    uint64_t total = 0;
  };
  std::map<std::string, Group> groups;  // by key: ascending byte order of the names
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code entry_ec;
    // symlink_status: a link is never a plain file here.
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const std::string name = entry.path().filename().string();
    // Other files in the log folder are neither counted nor deleted.
    if (!util::is_valid_utf8(name) || name.size() < 12 || !name.starts_with(kPrefix)) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".dmp" && ext != ".json") continue;
    // A size that cannot be read (the file went or changed meanwhile) is no
    // ground to count the file or to delete it.
    const auto size = size_of(entry.path());
    if (!size) continue;
    fs::path key = entry.path();
    // Both files of a capture get the same key: game-freeze-1.json and game-freeze-1.dmp both
    // belong to game-freeze-1.dmp.
    key.replace_extension("dmp");
    Group& g = groups[key.filename().string()];
    g.files.push_back(entry.path());
    g.total = saturating_add(g.total, *size);
  }
  size_t remaining = groups.size();
  uint64_t total = 0;
  for (const auto& [key, g] : groups) total = saturating_add(total, g.total);
  const std::string new_key = new_dump_path.filename().string();
  for (const auto& [key, g] : groups) {
    // Both limits must hold to stop. Five small groups shrink to three; three groups of 4, 3 and 2
    // GiB lose the first and stop at 5 GiB.
    if (remaining < kKeepGroupsBelow && total <= kKeepTotalBytes) break;
    // It still counts in remaining and total, so older groups make room for it.
    if (key == new_key) continue;  // the new capture's group is never deleted
    bool all = true;
    for (const fs::path& file : g.files) {
      std::error_code remove_ec;
      // A file that is already gone also makes remove return false. The group then still counts as
      // present, and the loop goes on to the next one.
      if (!fs::remove(file, remove_ec) || remove_ec) {
        all = false;
        break;
      }
    }
    if (all) {
      --remaining;
      // The total may have been capped by saturating_add, so the subtraction is guarded against
      // wrapping below zero.
      total = total > g.total ? total - g.total : 0;
    }
  }
}

}  // namespace freeze::collection
