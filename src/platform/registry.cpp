// The parts of registry.h that do not depend on the backend.
#include "platform/registry.h"

namespace platform {

RegistryBatch& RegistryBatch::create_key(std::string_view path) {
  // The leading true marks a key creation, which leaves name and value empty.
  changes_.push_back(Change{true, std::string(path), {}, {}});
  return *this;
}

RegistryBatch& RegistryBatch::set_value(std::string_view key, std::string_view name, RegValue value) {
  changes_.push_back(Change{false, std::string(key), std::string(name), std::move(value)});
  return *this;
}

std::optional<std::string> read_string_value(Hive hive, std::string_view key, std::string_view name) {
  auto handle = RegistryKey::open(hive, key, false);
  if (!handle) return std::nullopt;
  auto value = handle->get_value(name);
  if (!value) return std::nullopt;
  switch (value->type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      return value->text;
    // The strings "a" and "b" become a, NUL, b with no NUL at the end. An empty list gives an
    // empty string, not none.
    case RegType::MultiSz: {
      std::string joined;
      for (size_t i = 0; i < value->multi.size(); ++i) {
        if (i > 0) joined.push_back('\0');
        joined += value->multi[i];
      }
      return joined;
    }
    case RegType::Dword:
      return std::nullopt;
  }
  // Reached only by a type outside the enumeration, as the switch returns for each enumerator.
  return std::nullopt;
}

}  // namespace platform
