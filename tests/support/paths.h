// Where the tests find the built programs, the sources and the shared data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The repository's root folder.
std::filesystem::path source_dir();
// tests/data/wpt: the WHATWG URL conformance data kept in the repository.
std::filesystem::path testdata_dir();
// The folder holding the test peers' executables (fake-service, ...).
std::filesystem::path support_bin_dir();
// The built launcher binary (gtk backend).
std::filesystem::path launcher_bin();

// A file's whole content; empty when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);
// Writes bytes to a file, creating its folders; throws when it cannot.
void write_file(const std::filesystem::path& file, const std::string& bytes);
// The names of a folder's entries, sorted.
std::vector<std::string> file_names_in(const std::filesystem::path& folder);
// Waits up to 30 s until `file` holds a complete line (another process writes
// it) and answers it without its newline; none at the deadline.
std::optional<std::string> wait_for_line(const std::filesystem::path& file);

// A fresh temporary folder, removed when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
