// Semantic versions (semver.org 2.0.0): strict parsing and precedence.
// Pure functions, thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata (ignored by precedence)
  // Equal in every part, build metadata included (unlike precedence).
  bool operator==(const SemVer&) const = default;
};

// None unless `text` is exactly a semantic version ("1.2.3-rc.1+b5"): no
// leading zeros in numbers, no empty identifiers, no white space.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers, then a release above its pre-releases, then the
// pre-release identifiers one by one (numeric below alphanumeric).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace util
