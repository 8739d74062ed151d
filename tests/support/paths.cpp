/*
 * Supplies the tests with paths fixed at build time, small file helpers and a temporary folder
 * that lives as long as its TempDir object. Writing and creating folders throw on failure, while
 * reading does not.
 */
#include "support/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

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

// A file that cannot be opened gives an empty string, the same as an empty file; wait_for_line
// relies on this while the file does not exist yet.
std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> wait_for_line(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_whole_file(file);
    // The final newline marks the text as complete, so a half-written "12" is not taken for
    // "123\n". Everything before that newline is returned, including any earlier lines.
    if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  // A bare file name has an empty parent path, which create_directories must not be given.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> file_names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto candidate = base / ("mavren-test-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name in use is not
    // shared but leads to another try.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
