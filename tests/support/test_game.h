// The test game: a stand-in for csgo.exe that records how it was started and
// then follows a small script, so game-side tests start a real process.
//
// Environment of the game:
//   MAVREN_TEST_GAME_RECORD  file to write the record to (JSON, written beside
//                            it and moved into place) before the script runs;
//                            each "%p" in it becomes the game's process id
//   MAVREN_TEST_GAME_SCRIPT  commands separated by ';' (default "exit 0"):
//     exit N          ends with exit code N
//     sleep MS        pauses MS milliseconds
//     touch PATH      creates PATH (a sign the script got there)
//     use PATH        holds the existing file PATH in use (platform/file_use.h)
//                     until the game ends, so renames and removals of it
//                     are refused; 126 when it cannot
//     report          signals the event MAVREN_ORMOLIND_REPORT_EVENT names
//     stop            signals the event MAVREN_ORMOLIND_STOP_EVENT names
//                     (both through platform/named_event.h; 126 when they
//                     cannot)
//     exit-if-arg A N ends with exit code N when A is one of its arguments
//     wait-file PATH  waits until PATH exists (at most 120 s, then exit 124)
//     wait-signal     waits for SIGTERM, SIGINT or SIGUSR1 (at most 120 s,
//                     then exit 124), then goes on with the script
//   A script that runs out of commands ends with exit code 0; an unknown
//   command ends with 125. New commands are one more row of the game's table.
//
// The record: {"fds": [open descriptors at start], "argv": [...], "cwd": "...",
// "env": {"NAME": "VALUE", ...}}.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kTestGameRecordVar = "MAVREN_TEST_GAME_RECORD";
inline constexpr const char* kTestGameScriptVar = "MAVREN_TEST_GAME_SCRIPT";

// The built test game (named csgo.exe).
std::filesystem::path test_game_binary();
// Copies the test game to <folder>/csgo.exe (replacing what is there).
void install_test_game(const std::filesystem::path& folder);

struct GameRecord {
  std::vector<int> fds;
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
};
// The record the game wrote; none while it is missing or not whole.
std::optional<GameRecord> read_game_record(const std::filesystem::path& file);
// The whole records named "record-*.json" in a folder, in no set order.
std::vector<GameRecord> read_game_records(const std::filesystem::path& folder);

}  // namespace testsupport
