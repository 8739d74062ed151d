// The list reader, the path rule, the local hashing and the plan.
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>

#include "platform/anchored_folder.h"
#include "platform/plain_file.h"
#include "platform/thread.h"
#include "update/game_file_io.h"
#include "update/game_files.h"
#include "util/json.h"
#include "util/sha256.h"

namespace update {

namespace fs = std::filesystem;
namespace jr = util::jsonread;

namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The parts between separators, empty ones dropped.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

util::Result<FileEntry> read_entry(const util::Json& value) {
  static constexpr std::array<std::string_view, 3> fields{"path", "sha256", "size"};
  auto r = MAVREN_TRY(jr::RecordReader::open(value, "FileEntry", fields, false, 2));
  FileEntry entry;
  entry.path = MAVREN_TRY(jr::read_string(*MAVREN_TRY(r.required(0))));
  entry.sha256 = MAVREN_TRY(jr::read_string(*MAVREN_TRY(r.required(1))));
  if (const util::Json* size = r.field(2))
    entry.size = MAVREN_TRY(jr::read_unsigned(*size, std::numeric_limits<uint64_t>::max(), "u64"));
  return entry;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

std::optional<std::string> sha256_file(const fs::path& path) {
  util::Sha256 hash;
  platform::PieceReadOptions options;
  options.max_size = std::numeric_limits<uint64_t>::max();
  // Steps smaller than HASH_CHUNK: a 64 KiB piece is still in the core's cache
  // when it is hashed, where the kernel's copy of a 1 MiB one is not (it took
  // a third longer from the page cache).
  options.piece_size = std::min<size_t>(HASH_CHUNK, HASH_READ_STEP);
  auto read = platform::read_regular_file_pieces(path, options, [&](std::string_view piece) {
    hash.update(piece);
    return true;
  });
  if (!read) return std::nullopt;
  return hash.final_hex();
}

util::Result<Manifest> parse_manifest(std::string_view text) {
  auto json = MAVREN_TRY(util::parse_json_strict(text));
  static constexpr std::array<std::string_view, 2> fields{"version", "files"};
  auto r = MAVREN_TRY(jr::RecordReader::open(json, "Manifest", fields, false, 0));
  Manifest manifest;
  if (const util::Json* version = r.field(0)) manifest.version = MAVREN_TRY(jr::read_string(*version));
  if (const util::Json* files = r.field(1)) {
    if (!files->is_array()) return util::fail(jr::invalid_type(*files, "a sequence"));
    manifest.files.reserve(files->size());
    for (const auto& item : *files) manifest.files.push_back(MAVREN_TRY(read_entry(item)));
  }
  return manifest;
}

bool acceptable_game_file_path(std::string_view path) {
  if (path.empty() || path.size() > GAME_FILE_PATH_MAX) return false;
  // A NUL would end the name early in every system call.
  if (path.find('\0') != std::string_view::npos) return false;
  if (is_separator(path[0])) return false;  // a root, or a UNC or device prefix
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return false;  // a drive, with or without its separator
  auto parts = path_parts(path);
  if (parts.empty() || parts.front() == ".") return false;
  return std::none_of(parts.begin(), parts.end(), [](std::string_view p) { return p == ".."; });
}

fs::path game_file_destination(const fs::path& game_folder, std::string_view path) {
  fs::path out = game_folder;
  for (std::string_view part : path_parts(path))
    if (part != ".") out /= fs::path(std::string(part));
  return out;
}

GameFilePlace game_file_place(std::string_view path) {
  GameFilePlace place;
  for (std::string_view part : path_parts(path))
    if (part != ".") place.folders.emplace_back(part);
  if (!place.folders.empty()) {
    place.name = std::move(place.folders.back());
    place.folders.pop_back();
  }
  return place;
}

fs::path swap_path(const fs::path& target, std::string_view extension) {
  fs::path out = target;
  out.replace_extension(fs::path(std::string(extension)));
  return out;
}

bool needs_update(const fs::path& game_folder, const FileEntry& entry) {
  if (!acceptable_game_file_path(entry.path)) return false;
  const fs::path destination = game_file_destination(game_folder, entry.path);
  // The recovery renames: only inside folders reached without a link.
  const auto place = game_file_place(entry.path);
  if (auto folder = platform::AnchoredFolder::open(game_folder, place.folders, false)) {
    const fs::path target = folder->entry(place.name);
    recover_stranded_game_file(target, swap_path(target, "mavrenold"));
  }
  auto digest = sha256_file(destination);
  return !digest || *digest != entry.sha256;
}

std::optional<GameFileUpdatePlan> plan_game_file_update(const fs::path& game_folder,
                                                        const Manifest& manifest) {
  const size_t n = manifest.files.size();
  // One answer per entry, filled by one thread per usable core taking entries
  // in turn; the plan is then read in list order. From the page cache hashing
  // is bound by each core's SHA-256 instructions, so every core counts.
  std::vector<char> needed(n, 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      needed[i] = needs_update(game_folder, manifest.files[i]) ? 1 : 0;
    }
  };
  const size_t threads = std::min<size_t>(n, platform::usable_cores());
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (...) {
        break;  // no thread to spare: the calling thread does the rest
      }
    }
    work();
  }
  GameFileUpdatePlan plan;
  plan.version = manifest.version;
  for (size_t i = 0; i < n; ++i) {
    if (!needed[i]) continue;
    plan.files.push_back(manifest.files[i]);
    plan.total_bytes = saturating_add(plan.total_bytes, manifest.files[i].size);
  }
  if (plan.files.empty()) return std::nullopt;
  return plan;
}

}  // namespace update
