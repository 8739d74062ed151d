// Peak memory and latency of launcher_status over a large Steam library: a
// `common` folder of 200 game-like folders (csgo.exe, the csgo folder and two
// 16 MiB csgo_gc dlls without a marker, so the second pass of the search reads
// every dll to its end on the first call; later calls read only the files
// whose identity changed since, so none). The launcher is the whole program on the headless
// backend, the command goes through its bridge.
//
// The peak is the process's resident high-water mark (VmHWM) during the calls,
// reset just before them (/proc/self/clear_refs 5), minus the resident size of
// the idle launcher. Exits 1 when the peak reaches 4 MiB.
//
//   launcher_status_bench [folders=200] [calls=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_launcher.h"
#include "support/steam_folder.h"
#include "util/json.h"

using namespace testsupport;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 200;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 3;
  TempDir root;
  SteamSpec spec;
  spec.libraries.push_back({});
  SteamFolder steam(root.path(), spec);
  for (int i = 0; i < folders; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Game %03d", i);
    steam.add_game(steam.common(""), {.folder = name,
                                      .exe = true,
                                      .exe_marker = Marker::none,
                                      .data = true,
                                      .dll = Marker::none,
                                      .x64_dll = Marker::none,
                                      .dll_size = 16 * 1024 * 1024,
                                      .dirs = {}});
  }

  HeadlessLauncher launcher;
  write_registry(launcher.registry_dir(), {{platform::Hive::CurrentUser, "Software\\Valve\\Steam",
                                            "SteamPath", reg_sz(steam.steam_dir().string())}});
  auto call = [&] { return launcher.be().invoke("main", "launcher_status", util::Json::object()); };
  // A file changed within the last 2 s is read again on every call (its times
  // could still change without showing); a real library is older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The first call reads every dll; it also warms code paths, allocator
  // arenas and the folders' metadata.
  const auto f0 = std::chrono::steady_clock::now();
  auto first = call();
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count();
  if (!first.ok || first.value["gameInstalled"] != false) {
    std::fprintf(stderr, "unexpected status: %s\n", first.value.dump().c_str());
    return 2;
  }

  const long idle = status_kib("VmRSS");
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the resident high-water mark\n");
    return 2;
  }
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok) return 2;
  }
  const long peak = status_kib("VmHWM");
  std::sort(ms.begin(), ms.end());
  const long above = peak - idle;
  std::printf("launcher_status over %d folders (%d x 16 MiB dlls), %d repeated calls\n", folders, 2 * folders,
              calls);
  std::printf("first call (reads every dll) %.1f ms\n", first_ms);
  std::printf("idle resident %ld KiB, peak %ld KiB, peak above idle %ld KiB (limit 4096 KiB)\n", idle, peak,
              above);
  std::printf("repeated calls, latency ms: min %.1f, median %.1f, max %.1f\n", ms.front(), ms[ms.size() / 2],
              ms.back());
  // The meter itself: one dll read whole, as the search must not, shows up.
  if (!reset_peak()) return 2;
  const long before = status_kib("VmRSS");
  {
    std::ifstream in(steam.game("", "Game 000") / "csgo_gc" / "csgo_gc.dll", std::ios::binary);
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("calibration: one 16 MiB dll read whole peaks %ld KiB above (%zu bytes)\n",
                status_kib("VmHWM") - before, whole.size());
  }
  return above < 4096 ? 0 : 1;
}
