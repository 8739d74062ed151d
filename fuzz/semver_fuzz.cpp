// Semantic versions. Properties: a version that reads writes back to exactly
// its text; precedence is a total order that agrees with itself (reversed,
// against a copy, and through a third version) and ignores build metadata.
// The input is up to three versions, one a line.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/semver.h"

namespace {

std::string write(const util::SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

std::strong_ordering reversed(std::strong_ordering o) {
  return o == std::strong_ordering::less      ? std::strong_ordering::greater
         : o == std::strong_ordering::greater ? std::strong_ordering::less
                                              : o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Parts parts(data, size);
  std::optional<util::SemVer> v[3];
  for (auto& version : v) {
    const std::string_view text = parts.next();
    version = util::parse_semver(text);
    if (version && write(*version) != text) __builtin_trap();
  }
  for (int i = 0; i < 3; ++i) {
    if (!v[i]) continue;
    if (util::compare_semver(*v[i], *v[i]) != std::strong_ordering::equal) __builtin_trap();
    util::SemVer unbuilt = *v[i];
    unbuilt.build.clear();
    if (util::compare_semver(*v[i], unbuilt) != std::strong_ordering::equal) __builtin_trap();
    for (int j = 0; j < 3; ++j) {
      if (!v[j]) continue;
      const auto ij = util::compare_semver(*v[i], *v[j]);
      if (util::compare_semver(*v[j], *v[i]) != reversed(ij)) __builtin_trap();
      for (int k = 0; k < 3; ++k) {
        if (!v[k]) continue;
        const auto jk = util::compare_semver(*v[j], *v[k]);
        // Transitive: i <= j and j <= k give i <= k, strictly when either is strict.
        if (ij != std::strong_ordering::greater && jk != std::strong_ordering::greater) {
          const auto ik = util::compare_semver(*v[i], *v[k]);
          const bool strict = ij == std::strong_ordering::less || jk == std::strong_ordering::less;
          if (ik != (strict ? std::strong_ordering::less : std::strong_ordering::equal)) __builtin_trap();
        }
      }
    }
  }
  return 0;
}
