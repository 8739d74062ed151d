// The font catalog's generator and checker.
//   font-catalog generate SOURCE OUT   writes the catalog text for the source table
//   font-catalog check CATALOG         checks every rule; lists the data still missing
// Exit codes: 0 fine, 1 rules broken, 2 usage or unreadable files, 3 (check) data missing.
#include <cstdio>
#include <string>

#include "fonts/catalog_source.h"
#include "platform/atomic_file.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: font-catalog generate SOURCE OUT | font-catalog check CATALOG\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  auto input = platform::read_file(argv[2]);
  if (!input) {
    std::fprintf(stderr, "font-catalog: %s\n", input.error().message.c_str());
    return 2;
  }
  if (mode == "generate" && argc == 4) {
    auto source = fonts::read_catalog_source(*input);
    if (!source) {
      std::fprintf(stderr, "font-catalog: %s: %s\n", argv[2], source.error().message.c_str());
      return 2;
    }
    if (auto w = platform::write_file_atomic(argv[3], fonts::generate_font_catalog(*source)); !w) {
      std::fprintf(stderr, "font-catalog: %s\n", w.error().message.c_str());
      return 2;
    }
    return 0;
  }
  if (mode != "check" || argc != 3) return usage();
  const auto report = fonts::check_font_catalog(*input);
  for (const auto& f : report.faults) std::fprintf(stderr, "font-catalog: RULE BROKEN: %s\n", f.c_str());
  for (const auto& m : report.missing) std::fprintf(stderr, "font-catalog: MISSING DATA: %s\n", m.c_str());
  if (!report.faults.empty()) return 1;
  return report.missing.empty() ? 0 : 3;
}
