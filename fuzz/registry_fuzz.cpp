// The registry stand-in's hive file reader and writer. Property: every value
// of a hive file that reads is read through the registry as the file holds
// it, and written back key by key into an empty hive it reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/registry.h"
#include "util/json.h"

namespace {

// The value as the file holds it; none for a shape the reader refuses.
std::optional<platform::RegValue> file_value(const util::Json& v) {
  const std::string type = v.at("type").get<std::string>();
  const util::Json& data = v.at("data");
  platform::RegValue out;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    out.type = type == "REG_SZ" ? platform::RegType::Sz : platform::RegType::ExpandSz;
    out.text = data.get<std::string>();
  } else if (type == "REG_MULTI_SZ") {
    out.type = platform::RegType::MultiSz;
    for (const auto& s : data) out.multi.push_back(s.get<std::string>());
  } else {
    out.type = platform::RegType::Dword;
    out.dword = data.get<uint32_t>();
  }
  return out;
}

// A name the registry can address (a file may hold others: they stay unread).
bool addressable(const std::string& path) {
  auto opened = platform::RegistryKey::open(platform::Hive::LocalMachine, path, false);
  return opened || opened.error().message != "invalid key path";
}

// Every value of `hive` (the file's JSON) reads as the file holds it.
void check_reads(const util::Json& hive) {
  for (auto key = hive.begin(); key != hive.end(); ++key) {
    auto opened = platform::RegistryKey::open(platform::Hive::LocalMachine, key.key(), false);
    if (!opened && opened.error().message == "invalid key path") continue;
    if (!opened) __builtin_trap();
    for (auto value = key->begin(); value != key->end(); ++value) {
      auto read = opened->get_value(value.key());
      if (!read || !(*read == *file_value(*value))) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("MAVREN_REGISTRY_DIR", (fuzz::scratch() / "registry").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!platform::hive_text_is_valid(text)) return 0;
  const util::Json hive = *util::parse_json_strict(text);
  const auto file = platform::hive_file(platform::Hive::LocalMachine);
  fuzz::write_file(file, text);
  check_reads(hive);
  std::vector<std::string> keys;
  for (auto key = hive.begin(); key != hive.end(); ++key)
    if (!key.key().empty() && addressable(key.key())) keys.push_back(key.key());

  std::filesystem::remove(file);
  platform::RegistryBatch batch(platform::Hive::LocalMachine);
  for (auto key = hive.begin(); key != hive.end(); ++key) {
    if (!key.key().empty() && std::find(keys.begin(), keys.end(), key.key()) == keys.end()) continue;
    if (!key.key().empty()) batch.create_key(key.key());
    for (auto value = key->begin(); value != key->end(); ++value)
      batch.set_value(key.key(), value.key(), *file_value(*value));
  }
  if (!batch.empty() && !batch.commit()) __builtin_trap();
  auto written = util::parse_json_strict(fuzz::read_file(file));
  if (!batch.empty() && (!written || !platform::hive_text_is_valid(fuzz::read_file(file)))) __builtin_trap();
  check_reads(hive);
  std::filesystem::remove(file);
  return 0;
}
