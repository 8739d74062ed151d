// Files compiled into the binary at build time (pages, configuration, icons),
// keyed by their path in the source tree.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace framework {

struct EmbeddedFile {
  std::string_view path;   // "launcher-shell/index.html"
  std::string_view bytes;  // the file's bytes
};

const std::vector<EmbeddedFile>& embedded_files();

inline std::optional<std::string_view> embedded_file(std::string_view path) {
  for (const auto& f : embedded_files())
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

}  // namespace framework
