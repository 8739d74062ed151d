// The real launcher binary as a child process for the end-to-end tests: its
// own HOME and XDG folders in a temporary folder, the test's display, its own
// process group so the web view's helper processes end with it; plus
// screenshots of the X screen (ImageMagick's `import`, read as PPM) and
// pointer clicks (xdotool); and a network namespace of the test's own, so that
// the build's fixed site port on loopback belongs to this test alone.
// Header-only; used from the test's thread only.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.h"

extern char** environ;

namespace e2e {

// Moves the calling thread, and so every thread and child started from it
// later, into a new network namespace whose only interface is its own
// loopback: other launchers on this machine, built for the same fixed site
// port, neither take that port nor reach this test's stand-in. Call it before
// any thread starts. False when the system does not allow it (not root); the
// thread then stays on the shared loopback.
inline bool isolate_loopback() {
  int previous = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return false;
  bool ok = ::unshare(CLONE_NEWNET) == 0;
  if (ok) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!ok) (void)::setns(previous, CLONE_NEWNET);
  }
  ::close(previous);
  return ok;
}

// Runs a program (found on PATH) to its end; answers its exit status, -1 when it could not start.
inline int run_program(const std::vector<std::string>& argv,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class LauncherChild {
 public:
  explicit LauncherChild(std::vector<std::string> extra_args = {}) {
    const auto& h = home_.path();
    for (const char* sub : {".config", ".local/share", "Downloads", "run"})
      std::filesystem::create_directories(h / sub);
    std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);

    std::vector<std::string> env;
    const std::vector<std::string> replaced = {
        "HOME=",    "XDG_CONFIG_HOME=",    "XDG_DATA_HOME=", "XDG_RUNTIME_DIR=", "XDG_DOWNLOAD_DIR=",
        "APPDATA=", "MAVREN_REGISTRY_DIR="};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool drop = false;
      for (const auto& r : replaced) drop = drop || entry.rfind(r, 0) == 0;
      if (!drop) env.push_back(entry);
    }
    // No APPDATA: the draw watchdog never restarts the launcher under a test.
    env.push_back("HOME=" + h.string());
    env.push_back("XDG_CONFIG_HOME=" + (h / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (h / ".local/share").string());
    env.push_back("XDG_RUNTIME_DIR=" + (h / "run").string());

    std::vector<std::string> argv = {testsupport::launcher_bin().string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output_path().string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~LauncherChild() { stop(); }
  LauncherChild(const LauncherChild&) = delete;
  LauncherChild& operator=(const LauncherChild&) = delete;

  bool started() const { return pid_ > 0; }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Ends the launcher and every process of its group.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(-pid_, SIGKILL);
    if (!ended_) ::waitpid(pid_, nullptr, 0);
    ended_ = true;
    pid_ = 0;
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path output_path() const { return home_.path() / "launcher-output.txt"; }
  std::string output() const {
    std::ifstream in(output_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testsupport::TempDir home_;
  pid_t pid_ = 0;
  bool ended_ = false;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class Screenshot {
 public:
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  int count(Rect r, const std::function<bool(Rgb)>& pred) const {
    int n = 0;
    for (int y = std::max(0, r.y); y < std::min(height, r.y + r.height); ++y)
      for (int x = std::max(0, r.x); x < std::min(width, r.x + r.width); ++x)
        if (pred(at(x, y))) ++n;
    return n;
  }
  int count_near(Rect r, Rgb colour, int tolerance) const {
    return count(r, [&](Rgb p) { return near(p, colour, tolerance); });
  }
  // The bounding box of the rows in which at least min_per_row pixels are near `colour`.
  std::optional<Rect> band(Rect r, Rgb colour, int tolerance, int min_per_row) const {
    int top = -1, bottom = -1, left = width, right = -1;
    for (int y = std::max(0, r.y); y < std::min(height, r.y + r.height); ++y) {
      int n = 0, l = width, rr = -1;
      for (int x = std::max(0, r.x); x < std::min(width, r.x + r.width); ++x) {
        if (!near(at(x, y), colour, tolerance)) continue;
        ++n;
        l = std::min(l, x);
        rr = std::max(rr, x);
      }
      if (n < min_per_row) continue;
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, l);
      right = std::max(right, rr);
    }
    if (top < 0) return std::nullopt;
    return Rect{left, top, right - left + 1, bottom - top + 1};
  }
};

// Reads a binary PPM (P6, maxval 255).
inline std::optional<Screenshot> read_ppm(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string magic;
  in >> magic;
  if (magic != "P6") return std::nullopt;
  auto next_number = [&]() -> long {
    for (;;) {
      int c = in.peek();
      if (c == '#') {
        std::string skip;
        std::getline(in, skip);
      } else if (std::isspace(c)) {
        in.get();
      } else {
        break;
      }
    }
    long v = -1;
    in >> v;
    return v;
  };
  Screenshot s;
  s.width = static_cast<int>(next_number());
  s.height = static_cast<int>(next_number());
  long maxval = next_number();
  if (s.width <= 0 || s.height <= 0 || (maxval != 255 && maxval != 65535)) return std::nullopt;
  in.get();  // the one whitespace before the pixels
  const size_t samples = static_cast<size_t>(s.width) * s.height * 3;
  const size_t width = maxval == 255 ? 1 : 2;  // 16-bit samples are big-endian
  std::vector<uint8_t> raw(samples * width);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  if (in.gcount() != static_cast<std::streamsize>(raw.size())) return std::nullopt;
  if (width == 1) {
    s.rgb = std::move(raw);
  } else {
    s.rgb.resize(samples);
    for (size_t i = 0; i < samples; ++i) s.rgb[i] = raw[2 * i];
  }
  return s;
}

// A screenshot of the whole X screen; also kept as `keep` (PNG) when given, for a person to look at.
inline std::optional<Screenshot> screenshot(const std::filesystem::path& folder,
                                            const std::string& keep = "") {
  auto ppm = folder / "screen.ppm";
  if (run_program({"import", "-silent", "-window", "root", "-depth", "8", "ppm:" + ppm.string()}) != 0)
    return std::nullopt;
  auto shot = read_ppm(ppm);
  if (!keep.empty()) (void)run_program({"import", "-silent", "-window", "root", keep});
  return shot;
}

inline bool click(int x, int y) {
  return run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

}  // namespace e2e
