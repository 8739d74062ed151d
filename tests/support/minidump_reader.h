// Our reader of minidump files, for the freeze tests: it checks that every
// stream and every RVA the file names lies inside the file, and gives the
// streams' contents in the form the tests compare.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct DumpThread {
  uint32_t id = 0;
  uint64_t teb = 0;
  uint64_t stack_start = 0;
  std::string stack;    // the stack bytes
  std::string context;  // the raw context
};

struct DumpModule {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;  // UTF-8
  std::string fixed_file_info;
};

struct DumpMemory {
  uint64_t start = 0;
  std::string bytes;
};

struct Minidump {
  uint32_t flags = 0;
  std::vector<uint32_t> stream_types;  // in directory order
  std::vector<DumpThread> threads;
  std::vector<DumpModule> modules;
  std::vector<DumpMemory> memory;  // from the memory list or the Memory64 list
  bool memory64 = false;
  uint16_t processor_architecture = 0xFFFF;
  uint32_t platform_id = 0;
  std::optional<uint32_t> misc_process_id;
  size_t memory_info_entries = 0;
  std::vector<uint32_t> thread_info_ids;
  size_t handles = 0;
  std::map<uint32_t, std::string> user_streams;  // other stream types: raw data

  // The bytes at [address, address + n) when the dump holds all of them.
  std::optional<std::string> read(uint64_t address, size_t n) const;
};

// The dump, or the first fault found ("stream 4 out of bounds", ...).
struct MinidumpParse {
  std::optional<Minidump> dump;
  std::string fault;
};
MinidumpParse read_minidump(const std::filesystem::path& file);

}  // namespace testsupport
