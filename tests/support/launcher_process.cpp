/*
 * Starts the launcher binary as a child process under a temporary user and watches it from
 * outside, through /proc, its log and the files it writes. LauncherUser composes the environment,
 * LauncherProcess forks and executes the binary with it, and the HOME entry in that environment
 * later identifies the user's processes, even those that are not children of the test. A
 * LauncherProcess reaps its child once and remembers the result, while other processes are only
 * observed by polling. The log and registry readers load the file afresh on each call, so they can
 * be polled while the launcher is still writing.
 */
#include "support/launcher_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_config.h"
#include "identity/identity.h"
#include "platform/paths.h"
#include "support/temp_user.h"
#include "util/json.h"

extern char** environ;

namespace testsupport {
namespace {

uint16_t port_of(std::string_view url) {
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('/'));
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || end != rest.data() + rest.size() || value == 0 || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

// The casts matter because std::tolower is undefined for negative values, which a plain char above
// 127 can be.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only entries whose whole name is a number are processes; names such as "self" fail the parse.
// The list is a snapshot, so a process in it may be gone by the time a caller looks at it.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    auto [end, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (e == std::errc() && end == name.data() + name.size()) out.push_back(pid);
  }
  return out;
}

// "pid (comm) state ppid ...": comm may hold spaces and parentheses.
struct ProcStat {
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  // Searching for the first "(" and the last ")" keeps a name with parentheses whole: "7 (a) b) S
  // 1" gives the name "a) b", state S and parent 1. A process that has gone leaves no such text,
  // and the answer is none.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcStat s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  rest >> s.state >> s.ppid;
  return s;
}

// Code and signal exclude each other. waitpid is called without WUNTRACED, so a merely stopped
// child is not reported here.
ExitStatus from_wait_status(int status) {
  ExitStatus e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

}  // namespace

void poll_pause() {
  std::this_thread::sleep_for(milliseconds(20));
}

uint16_t configured_site_port() {
  return port_of(build_config::SITE_URL);
}
uint16_t configured_api_port() {
  return port_of(build_config::API_URL);
}

// The path has to be resolved because launcher_processes() compares it with /proc/<pid>/exe, which
// names the real file. canonical throws when the binary does not exist.
std::filesystem::path launcher_real_path() {
  return std::filesystem::canonical(launcher_bin());
}

// ---- LauncherUser -----------------------------------------------------------

LauncherUser::LauncherUser() : LauncherUser(Options{}) {}

LauncherUser::LauncherUser(Options options) : options_(options) {
  make_user_folders(home());
  if (options_.appdata) std::filesystem::create_directories(*appdata());
}

LauncherUser::~LauncherUser() {
  // Whatever still runs under this HOME was started for this test only.
  for (int round = 0; round < 3; ++round) {
    // Listed anew each round, since a process may have started another between the listing and its
    // own end. All are killed before the first wait, so they end side by side. Zombies do not
    // count as alive, so a child not yet reaped holds nothing up. home_ is removed only after this
    // body, when these processes can no longer write into it.
    auto pids = processes();
    if (pids.empty()) break;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) (void)wait_process_gone(pid, milliseconds(5000));
  }
}

std::optional<std::filesystem::path> LauncherUser::appdata() const {
  if (!options_.appdata) return std::nullopt;
  return home() / "AppData" / "Roaming";
}

std::filesystem::path LauncherUser::roaming_dir() const {
  return roaming_dir_of(home());
}
std::filesystem::path LauncherUser::log_file() const {
  return log_dir_of(home()) / "launcher.log";
}
std::filesystem::path LauncherUser::registry_file() const {
  return registry_dir_of(home()) / "HKEY_CURRENT_USER.json";
}
std::filesystem::path LauncherUser::software_render_marker() const {
  return appdata().value_or(config_home()) / "com.mavrencsgo.launcher" / "software-render";
}

void LauncherUser::set_env(const std::string& name, std::optional<std::string> value) {
  overrides_[name] = std::move(value);
}

std::vector<std::string> LauncherUser::environment() const {
  // Three layers, where the later one wins: the test's own environment, the fresh user's folders,
  // then set_env. An override of nullopt stays in the map as an empty entry and is left out of the
  // result, which is how an inherited variable gets unset.
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Only the first "=" separates, so "A=b=c" is A with the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : user_environment(home(), appdata())) env[name] = value;
  for (const auto& [name, value] : overrides_) env[name] = value;

  std::vector<std::string> out;
  for (const auto& [name, value] : env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

void LauncherUser::write_roaming_file(const std::string& rel, std::string_view bytes) const {
  testsupport::write_roaming_file(home(), rel, std::string(bytes));
}

std::vector<std::vector<std::string>> LauncherUser::opened() const {
  return recorded_openings(home());
}

std::vector<pid_t> LauncherUser::processes() const {
  // Whole entries are compared, so a home whose path merely begins with this one does not match.
  // The test's own process is left out because the destructor kills everything listed here. A
  // process whose environment cannot be read is not listed.
  const std::string mine = "HOME=" + home().string();
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    if (pid == ::getpid() || !process_alive(pid)) continue;
    auto env = process_environment(pid);
    if (std::find(env.begin(), env.end(), mine) != env.end()) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> LauncherUser::launcher_processes() const {
  const auto exe = launcher_real_path();
  std::vector<pid_t> out;
  for (pid_t pid : processes()) {
    // The process may end between the listing and this read; the error code turns that into a
    // skipped entry instead of an exception.
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target == exe) out.push_back(pid);
  }
  return out;
}

// ---- LauncherProcess ----------------------------------------------------------

std::string describe(const ExitStatus& status) {
  // The code is an optional, so a normal exit with 0 still reads "exit code 0". "unknown end" is
  // left for a status with neither code nor signal, which wait_exit records when waitpid fails.
  if (status.code) return "exit code " + std::to_string(*status.code);
  if (status.signal) return std::string("signal ") + ::strsignal(status.signal);
  return "unknown end";
}

LauncherProcess::LauncherProcess(const LauncherUser& user, std::vector<std::string> args)
    : LauncherProcess(user, std::move(args), launcher_bin()) {}

LauncherProcess::LauncherProcess(const LauncherUser& user, std::vector<std::string> args,
                                 const std::filesystem::path& binary,
                                 const std::filesystem::path& working_dir) {
  // Counts across all users in this program, so two launches under one home never share an output
  // file.
  static std::atomic<int> counter{0};
  output_file_ = user.home() / ("launch-" + std::to_string(++counter) + ".out");

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  const std::string exe = binary.string();
  const std::string cwd = working_dir.string();
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = user.environment();
  // These arrays point into argv_text and env_text, which must not grow from here on, as that
  // could move the strings. execve needs the closing null pointer in both.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC closes these two descriptors in the child at execve. The copies dup2 makes on 0, 1
  // and 2 do not inherit the flag and stay open for the launcher.
  int out = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    throw std::runtime_error("could not open the launch's output file");
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // A test that dies must not leave a launcher on the display.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that ends after prctl. If it had already ended between
    // fork and prctl, the parent id differs from the one taken before the fork, and the child
    // leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal mask and ignored signals survive execve. Without this reset, a SIGTERM
    // blocked in the test would stay blocked in the launcher, and stop() would have to fall back
    // on SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The folder changes before execve, so a relative `binary` is looked up from `working_dir`.
    // The constructor has no word of a failure here or in execve; it shows as exit code 127 in
    // wait_exit.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  // Checked after both descriptors are closed, so a failed fork leaves none open.
  if (pid < 0) throw std::runtime_error("fork failed");
  pid_ = pid;
}

// Once exit_ is set the child has been reaped and its id may belong to another process, so no
// signal may be sent any more. send_signal keeps the same rule.
LauncherProcess::~LauncherProcess() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(milliseconds(10000));
  }
}

// A zero timeout still makes one waitpid call, so asking may itself reap the child and store its
// status.
bool LauncherProcess::running() {
  return !wait_exit(milliseconds(0));
}

std::optional<ExitStatus> LauncherProcess::wait_exit(milliseconds timeout) {
  // A child can be reaped only once; a second waitpid would fail, so the stored status answers
  // every later call.
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = from_wait_status(status);
      return exit_;
    }
    // An interrupted call is tried again. Any other failure means no status can be had: the
    // process is recorded as ended with neither code nor signal, so that callers stop waiting.
    if (r < 0 && errno != EINTR) {
      exit_ = ExitStatus{};
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void LauncherProcess::send_signal(int sig) {
  if (!exit_) ::kill(pid_, sig);
}

// For a child already known to have ended, no signal goes out and the stored status comes back at
// once. Otherwise the call takes up to `grace` plus 10 s, and answers an empty status if the child
// has not been reaped by then.
ExitStatus LauncherProcess::stop(milliseconds grace) {
  send_signal(SIGTERM);
  if (auto e = wait_exit(grace)) return *e;
  send_signal(SIGKILL);
  if (auto e = wait_exit(milliseconds(10000))) return *e;
  return ExitStatus{};
}

std::string LauncherProcess::output() const {
  return read_whole_file(output_file_);
}

// ---- other processes -------------------------------------------------------------

bool process_alive(pid_t pid) {
  // No readable stat entry means the process is gone. Z is a zombie and X a dead process: neither
  // runs code any more, though a zombie keeps its id until it is reaped.
  auto s = proc_stat(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

bool wait_process_gone(pid_t pid, milliseconds timeout) {
  return wait_until(timeout, [&] { return !process_alive(pid); });
}

std::optional<milliseconds> thread_cpu_time(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold anything; the fields after it are plain.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  // Field n of the stat line is f[n - 3], so fields 14 and 15 are f[11] and f[12], and at least 13
  // words are needed.
  if (f.size() < 13) return std::nullopt;  // f[0] is the state (field 3): utime is field 14, stime 15
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long long used = std::stoll(f[11]) + std::stoll(f[12]);
  // Multiplying first keeps the fraction: 3 ticks at 100 a second are 3000 / 100 = 30 ms, where
  // dividing first would give 0. The 100 stands in when sysconf has no answer.
  return milliseconds(used * 1000 / (ticks > 0 ? ticks : 100));
}

std::vector<std::string> process_environment(pid_t pid) {
  std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  size_t start = 0;
  // Entries end in a zero byte, so "A=1" and "B=2" take 8 bytes and the loop stops at 8 without
  // adding an empty entry. A last entry that lacks its zero byte is still taken.
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Linux keeps at most 15 characters of a thread's name, so a longer `name` never matches. A thread
// that ends during the walk fails to open or read and is passed over.
bool has_thread_named(pid_t pid, std::string_view name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// Looks at direct children only, not at their descendants. The 15-character limit on names applies
// to `prefix` too, and an empty prefix matches every running child.
std::vector<pid_t> child_processes(pid_t parent, std::string_view prefix) {
  std::vector<pid_t> out;
  for (pid_t pid : all_pids()) {
    auto s = proc_stat(pid);
    if (s && s->ppid == parent && s->state != 'Z' && s->comm.starts_with(prefix)) out.push_back(pid);
  }
  return out;
}

// The list is taken once, so both loops handle the same processes: all are killed first, then each
// is waited for with its own 10 s.
void end_web_processes() {
  const auto pids = child_processes(::getpid(), "WebKit");
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) (void)wait_process_gone(pid, milliseconds(10000));
}

// ---- the log ---------------------------------------------------------------------

std::vector<std::string> log_text_lines(const LauncherUser& user) {
  std::vector<std::string> out;
  std::istringstream in(read_whole_file(user.log_file()));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<LogLine> log_lines(const LauncherUser& user) {
  std::vector<LogLine> out;
  for (const auto& text : log_text_lines(user)) {
    LogLine l;
    // The space at index 20 marks a stamped line. What follows it, say "INFO page ready", splits
    // into level "INFO" and message "page ready"; with no second space the message stays empty.
    // Any other line becomes a message as a whole, so no text is lost.
    if (text.size() > 21 && text[20] == ' ') {
      l.timestamp = text.substr(0, 20);
      auto space = text.find(' ', 21);
      l.level = text.substr(21, space == std::string::npos ? std::string::npos : space - 21);
      if (space != std::string::npos) l.message = text.substr(space + 1);
    } else {
      l.message = text;
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The message must match in full, without stamp or level. Each call reads and splits the whole log
// again.
size_t count_log_messages(const LauncherUser& user, std::string_view message) {
  auto lines = log_lines(user);
  return std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.message == message; });
}

bool wait_for_log_message(const LauncherUser& user, std::string_view message, milliseconds timeout,
                          size_t count) {
  // The count covers the whole log, not just lines added since the call. If the log still holds a
  // line from an earlier launch, waiting for the second launch's line needs a count of 2.
  return wait_until(timeout, [&] { return count_log_messages(user, message) >= count; });
}

std::string started_message() {
  return "launcher " + std::string(mavren::LAUNCHER_VERSION) + " started on linux " + platform::arch_word();
}

std::string log_dump(const LauncherUser& user) {
  std::string text = read_whole_file(user.log_file());
  return text.empty() ? std::string("(no log)") : text;
}

// ---- files the launcher writes -----------------------------------------------------

std::optional<std::string> registry_string(const LauncherUser& user, std::string_view key,
                                           std::string_view value_name) {
  // Parsing without exceptions yields a discarded value for an empty or half-written file, so a
  // caller can poll while the launcher writes.
  auto hive = util::Json::parse(read_whole_file(user.registry_file()), nullptr, false);
  if (hive.is_discarded() || !hive.is_object()) return std::nullopt;
  // The hive maps key to value name to an object with "type" and "data". Both levels are walked
  // instead of looked up because the names are compared without regard to case. A matching key
  // that lacks the value does not end the search, but a matching value that is not a REG_SZ string
  // does.
  for (const auto& [k, values] : hive.items()) {
    if (!iequal(k, key) || !values.is_object()) continue;
    for (const auto& [name, value] : values.items()) {
      if (!iequal(name, value_name) || !value.is_object()) continue;
      if (value.value("type", "") != "REG_SZ" || !value.contains("data") || !value["data"].is_string())
        return std::nullopt;
      return value["data"].get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<PngHeader> read_png_header(const std::filesystem::path& path) {
  std::string bytes = read_whole_file(path);
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the 8-byte signature plus the whole first chunk: 4 for the length, 4 for the
  // type, 13 of data and 4 of checksum. The checksum is not compared.
  if (bytes.size() < 33 || std::string_view(bytes).substr(0, 8) != kSignature) return std::nullopt;
  // Reads four bytes, highest first: 00 00 01 00 gives 256. The cast keeps a byte above 127 from
  // being sign-extended over the bits already gathered.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // The first chunk must be IHDR with its 13 bytes.
  if (be32(8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  PngHeader h;
  // The chunk's data starts at 8 + 4 + 4 = 16, which puts the width at 16, the height at 20, the
  // bit depth at 24 and the colour type at 25.
  h.width = be32(16);
  h.height = be32(20);
  h.bit_depth = static_cast<uint8_t>(bytes[24]);
  h.colour_type = static_cast<uint8_t>(bytes[25]);
  return h;
}

}  // namespace testsupport
