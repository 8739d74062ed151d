#include "support/paths.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testsupport {

std::filesystem::path source_dir() {
  return MAVREN_SOURCE_DIR;
}
std::filesystem::path testdata_dir() {
  return MAVREN_TESTDATA_DIR;
}
std::filesystem::path support_bin_dir() {
  return MAVREN_SUPPORT_BIN_DIR;
}
std::filesystem::path launcher_bin() {
  return MAVREN_LAUNCHER_BIN;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("mavren-test-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
