// The test game (built as csgo.exe); see test_game.h for what it does.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_use.h"
#include "platform/named_event.h"
#include "support/test_game.h"
#include "util/json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
// Limits both waiting commands, so a game whose test never answers still ends by itself.
constexpr auto kDeadline = 120s;

// A command either lets the script go on (nullopt) or ends it with a code.
using Command = std::function<std::optional<int>(const std::vector<std::string>& args)>;

// Empty parts in the middle are kept and a trailing separator adds none: "a;;b;" gives "a", "" and
// "b". main skips the empty steps.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  // A path argument keeps its spaces: everything after the command word.
  if (!(in >> w)) return out;
  out.push_back(w);
  std::string rest;
  std::getline(in, rest);
  const auto first = rest.find_first_not_of(' ');
  // At most two words result: "touch /tmp/a b" gives "touch" and "/tmp/a b". Spaces at the end
  // stay part of the argument.
  if (first != std::string::npos) out.push_back(rest.substr(first));
  return out;
}

// The descriptors the game was started with.
util::Json open_descriptors() {
  util::Json fds = util::Json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The descriptor that reads this listing was opened here, not handed over at the start, so it
    // is left out.
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  // Directory order is not defined; sorting gives tests a stable list.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Signals the event the variable names.
std::optional<int> signal_event(const char* variable) {
  // An unset variable, an event that does not open and one that cannot be set all end the script
  // with 126.
  const char* name = std::getenv(variable);
  if (!name) return 126;
  auto event = platform::NamedEvent::open(name);
  if (!event || !event->set()) return 126;
  return std::nullopt;
}

// The arguments without the program name; main fills this before the script runs, and exit-if-arg
// searches it.
std::vector<std::string> g_args;

bool write_record(std::string file, int argc, char** argv) {
  // The process id is all digits, so no replacement can create a new "%p" and the loop ends. With
  // id 42, "record-%p.json" becomes "record-42.json", a name read_game_records accepts.
  for (auto at = file.find("%p"); at != std::string::npos; at = file.find("%p"))
    file.replace(at, 2, std::to_string(::getpid()));
  util::Json j = util::Json::object();
  // Taken before the output file is opened, so the record does not list its own descriptor.
  j["fds"] = open_descriptors();
  j["argv"] = util::Json::array();
  for (int i = 0; i < argc; ++i) j["argv"].push_back(argv[i]);
  std::error_code ec;
  j["cwd"] = std::filesystem::current_path(ec).string();
  j["env"] = util::Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) j["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Written beside the final name because a rename within one folder swaps the file in at once: a
  // reader finds the whole record or none.
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Arguments and variables may hold bytes that are not valid UTF-8; these are replaced, where
    // the default would throw.
    out << j.dump(-1, ' ', false, util::Json::error_handler_t::replace);
    if (!out) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

// Each command receives its own name as a[0] and the rest of the step as a[1]. In the commands
// that require an argument, 125 means it is missing or malformed, while 126 means the action
// itself failed.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table{
      {"exit",
       [](const auto& a) -> std::optional<int> { return a.size() > 1 ? std::atoi(a[1].c_str()) : 0; }},
      {"sleep",
       [](const auto& a) -> std::optional<int> {
         std::this_thread::sleep_for(std::chrono::milliseconds(a.size() > 1 ? std::atol(a[1].c_str()) : 0));
         return std::nullopt;
       }},
      {"touch",
       [](const auto& a) -> std::optional<int> {
         if (a.size() < 2) return 125;
         std::ofstream out(a[1]);
         return out ? std::nullopt : std::optional<int>(126);
       }},
      {"use",
       [](const auto& a) -> std::optional<int> {
         // Held until the game ends, as the real game holds its files open.
         static std::vector<platform::FileInUse> held;
         if (a.size() < 2) return 125;
         auto use = platform::use_file(a[1]);
         if (!use) return 126;
         held.push_back(std::move(*use));
         return std::nullopt;
       }},
      {"report", [](const auto&) { return signal_event("MAVREN_ORMOLIND_REPORT_EVENT"); }},
      {"stop", [](const auto&) { return signal_event("MAVREN_ORMOLIND_STOP_EVENT"); }},
      {"exit-if-arg",
       [](const auto& a) -> std::optional<int> {
         if (a.size() < 2) return 125;
         // words() leaves everything after the command in one piece, so it is split again here:
         // "-steam 5" gives "-steam" and "5". Anything but two parts is malformed, including a
         // doubled space.
         const auto w = split(a[1], ' ');
         if (w.size() != 2) return 125;
         if (std::find(g_args.begin(), g_args.end(), w[0]) != g_args.end()) return std::atoi(w[1].c_str());
         return std::nullopt;
       }},
      {"wait-file",
       [](const auto& a) -> std::optional<int> {
         if (a.size() < 2) return 125;
         const auto deadline = std::chrono::steady_clock::now() + kDeadline;
         while (!std::filesystem::exists(a[1])) {
           // Checked only after the file was found missing, so a file that is already there ends
           // the wait without a pause.
           if (std::chrono::steady_clock::now() >= deadline) return 124;
           std::this_thread::sleep_for(10ms);
         }
         return std::nullopt;
       }},
      {"wait-signal",
       [](const auto&) -> std::optional<int> {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         sigaddset(&set, SIGINT);
         sigaddset(&set, SIGUSR1);
         const timespec limit{std::chrono::duration_cast<std::chrono::seconds>(kDeadline).count(), 0};
         // Takes the pending signal without delivering it, so the game survives and the script
         // goes on. This needs the signals blocked, which main does for scripts that contain this
         // command.
         return sigtimedwait(&set, nullptr, &limit) < 0 ? std::optional<int>(124) : std::nullopt;
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked from the start so a signal sent before wait-signal is not lost.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  const char* script_env = std::getenv(testsupport::kTestGameScriptVar);
  // Only an unset variable gets the default; an empty one gives no steps and also ends with 0.
  const std::string script = script_env ? script_env : "exit 0";
  // Other scripts keep the default handling, so SIGTERM or SIGINT still ends them at once.
  if (script.find("wait-signal") != std::string::npos) sigprocmask(SIG_BLOCK, &set, nullptr);

  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
  if (const char* record = std::getenv(testsupport::kTestGameRecordVar); record && *record) {
    // The record is complete before the first command, so a script that ends with an error still
    // leaves one. Failing to write it gives 127.
    if (!write_record(record, argc, argv)) return 127;
  }
  for (const auto& step : split(script, ';')) {
    auto w = words(step);
    if (w.empty()) continue;
    auto it = commands().find(w[0]);
    if (it == commands().end()) return 125;
    if (auto code = it->second(w)) return *code;
  }
  return 0;
}
