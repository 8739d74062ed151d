/*
 * Puts the built test game where a test wants it and turns the JSON records it leaves into
 * GameRecord values. A file that is missing or not whole counts as no record, so callers can poll
 * while a game is starting.
 */
#include "support/test_game.h"

#include <fstream>
#include <sstream>

#include "support/paths.h"
#include "util/json.h"

namespace testsupport {

std::filesystem::path test_game_binary() {
  return support_bin_dir() / "test-game" / "csgo.exe";
}

void install_test_game(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(test_game_binary(), folder / "csgo.exe",
                             std::filesystem::copy_options::overwrite_existing);
}

std::optional<GameRecord> read_game_record(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value for broken text, which the object check
  // below rejects.
  auto j = util::Json::parse(text.str(), nullptr, false);
  if (!j.is_object() || !j.contains("argv") || !j.contains("cwd") || !j.contains("env")) return std::nullopt;
  GameRecord r;
  for (const auto& a : j["argv"]) r.argv.push_back(a.get<std::string>());
  if (j.contains("fds"))
    for (const auto& fd : j["fds"]) r.fds.push_back(fd.get<int>());
  r.cwd = j["cwd"].get<std::string>();
  for (const auto& [k, v] : j["env"].items()) r.env[k] = v.get<std::string>();
  return r;
}

std::vector<GameRecord> read_game_records(const std::filesystem::path& folder) {
  std::vector<GameRecord> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = e.path().filename().string();
    // The suffix check also skips the game's temporary "record-42.json.tmp" while it is being
    // written.
    if (!name.starts_with("record-") || !name.ends_with(".json")) continue;
    if (auto r = read_game_record(e.path())) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace testsupport
