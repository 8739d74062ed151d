// The freeze capture: one diagnostic capture of a game whose window stopped
// answering. It samples the game's threads (32-bit contexts, stack words,
// the memory a dump must hold), lists its modules with their versions, reads
// the display adapters and the main thread's wait chain, writes a minidump of
// our own writer (full, focused or none, by the free disk space and the
// readable-memory estimate) and the metadata JSON beside the log, prunes old
// captures, and answers report lines for the log.
//
// Threads: everything here runs on the collector thread, one call after the
// other; FREEZE_CAPTURE_LOCK (try-locked only, never waited for) keeps two
// captures from running at once. The game's threads are suspended one at a
// time, each only while its context is read; its memory is read afterwards
// while it runs on. Capture files are created 0600 in a log folder made 0700.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "platform/game_process.h"
#include "platform/minidump.h"
#include "platform/private_file.h"
#include "platform/wait_chain.h"
#include "util/error.h"

namespace freeze::collection {

// Objects whose keys are written in ascending byte order.
using SortedJson = nlohmann::json;

inline constexpr uint32_t FREEZE_METADATA_STREAM = 0x43535201;
inline constexpr std::string_view CONTEXT_ARCHITECTURE = "wow64-x86";
inline constexpr std::string_view SNAPSHOT_CONSISTENCY =
    "per-thread contexts captured sequentially; process memory sampled afterward";

extern std::mutex FREEZE_CAPTURE_LOCK;

struct MemoryRange {
  uint64_t address = 0;
  uint32_t size = 0;
  auto operator<=>(const MemoryRange&) const = default;
};

struct ThreadCapture {
  uint32_t thread_id = 0;
  std::optional<platform::Wow64Context> context;
  std::vector<uint32_t> stack_words;
  std::vector<MemoryRange> memory_ranges;
  std::optional<std::string> error;
};

struct CapturedModule {
  std::string name;
  std::string path;
  uint32_t base = 0;
  uint32_t end = 0;
};

// ReadProcessMemory as the return-address scan uses it: bytes read.
using MemoryReader = std::function<size_t(uint64_t address, std::span<uint8_t> out)>;

// The system as the capture uses it; tests replace parts.
struct CaptureSystem {
  // GetDiskFreeSpaceExW: the bytes free for the caller; none on failure.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_disk_bytes;
  // The readable-memory estimate of the game.
  std::function<uint64_t(const platform::ProcessHandle&)> estimate_readable_bytes;
  // MiniDumpWriteDump.
  std::function<util::Result<void>(const platform::ProcessHandle&, uint32_t, platform::PrivateFile&, uint32_t,
                                   std::span<const platform::MinidumpUserStream>, platform::MinidumpCallback,
                                   void*)>
      write_dump;
  // The monotonic clock of the dump's time budget and of collectionMs.
  std::shared_ptr<framework::Clock> clock;
  // Opens the game (OpenProcess).
  std::function<util::Result<platform::ProcessHandle>(uint32_t pid, uint32_t access)> open_process;
};
// The real system (the process's clock from framework::clock()).
CaptureSystem system_capture();

// ---- the capture -------------------------------------------------------------

std::vector<std::string> collect_game_freeze(uint32_t process_id, uint32_t main_thread_id,
                                             std::chrono::nanoseconds hung_time,
                                             const std::optional<std::filesystem::path>& log_folder,
                                             bool initial);
std::vector<std::string> collect_game_freeze(uint32_t process_id, uint32_t main_thread_id,
                                             std::chrono::nanoseconds hung_time,
                                             const std::optional<std::filesystem::path>& log_folder,
                                             bool initial, const CaptureSystem& system);

std::vector<CapturedModule> list_game_modules(uint32_t process_id);
// The main thread first, then the others ascending.
std::vector<uint32_t> list_game_threads(uint32_t process_id, uint32_t main_thread_id);
SortedJson read_graphics_adapters();
SortedJson capture_main_wait_chain(uint32_t main_thread_id);
uint64_t estimate_readable_bytes(const platform::ProcessHandle& process);
// "game-freeze-YYYYmmdd-HHMMSS-mmm-p<pid>-<initial|followup>"
std::string capture_stem(std::chrono::system_clock::time_point now, uint32_t process_id, bool initial);

// ---- thread, module and wait-chain sampling ----------------------------------

std::vector<ThreadCapture> capture_threads(std::vector<uint32_t> thread_ids,
                                           const platform::ProcessHandle& process, uint32_t main_thread_id);
ThreadCapture capture_thread(const platform::ProcessHandle& process, uint32_t thread_id, bool is_main);
void modules_to_json(const std::vector<CapturedModule>& modules, SortedJson& out);
std::optional<std::string> read_module_version(const std::filesystem::path& path);
void wait_chain_to_json(std::span<const platform::WaitChainNode> nodes, uint32_t count, SortedJson& out);

// ---- thread entries and the return-address scan -------------------------------

struct ThreadSummary {
  std::vector<SortedJson> entries;
  std::vector<std::string> lines;
  std::vector<MemoryRange> memory_ranges;
};
ThreadSummary summarize_threads(const std::vector<ThreadCapture>& captures,
                                const std::vector<CapturedModule>& modules, const MemoryReader& read,
                                uint32_t main_thread_id, uint64_t hung_seconds);
std::string describe_code_address(const std::vector<CapturedModule>& modules, uint32_t address);
std::vector<std::string> scan_return_addresses(const MemoryReader& read,
                                               const std::vector<CapturedModule>& modules,
                                               const std::vector<uint32_t>& words, size_t limit);
bool follows_call_instruction(const MemoryReader& read, uint32_t word);
// The Debug form of an optional text: None, or Some("...") with escapes.
std::string debug_quoted(std::string_view text);

// ---- minidump writing and pruning ---------------------------------------------

// The callback's parameter for one dump.
struct DumpBudget {
  framework::Clock::time_point start;
  framework::Clock::duration time_limit{};
  platform::PrivateFile* file = nullptr;
  std::vector<MemoryRange> ranges;
  uint64_t size_limit = 0;
  size_t next_range = 0;
  bool cancelled = false;
  const framework::Clock* clock = nullptr;
};

inline constexpr uint64_t DUMP_RESERVE_BYTES = 0x20400000;  // 516 MiB
inline constexpr uint64_t FULL_DUMP_MAX = 0x108000000;      // 4224 MiB
inline constexpr uint64_t FOCUSED_DUMP_MAX = 0x20000000;    // 512 MiB
inline constexpr uint32_t FULL_DUMP_TYPE = 0xA1922;
inline constexpr uint32_t FOCUSED_DUMP_TYPE = 0xA1960;
inline constexpr std::string_view BUDGET_EXCEEDED = "capture exceeded its time or size budget";

// The size limit for `free_bytes` (none: unknown).
uint64_t dump_size_limit(std::optional<uint64_t> free_bytes, bool full);

// Answers the size of the finished dump, or an error text.
std::expected<uint64_t, std::string> write_minidump(const platform::ProcessHandle& process,
                                                    uint32_t process_id,
                                                    const std::filesystem::path& partial_path,
                                                    const SortedJson& metadata,
                                                    const std::vector<MemoryRange>& ranges, bool full,
                                                    bool handle_data, const CaptureSystem& system);
bool dump_budget_callback(void* param, const platform::MinidumpCallbackInput* input,
                          platform::MinidumpCallbackOutput* output);
void prune_old_captures(const std::filesystem::path& log_folder, const std::filesystem::path& new_dump_path);
// The same with the sizes read by `size_of` (none: the size cannot be read).
using FileSizeReader = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
void prune_old_captures(const std::filesystem::path& log_folder, const std::filesystem::path& new_dump_path,
                        const FileSizeReader& size_of);

}  // namespace freeze::collection
