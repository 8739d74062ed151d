// The game-file update's throughput, in the modes bench/game_files.sh times
// against openssl and curl (see README.md):
//
//   game_files_bench make FOLDER N SIZE          writes FOLDER/f0..f<N-1>, SIZE random bytes each
//   game_files_bench hash FILE...               update::sha256_file of each, one after the other
//   game_files_bench plan FOLDER N               update::plan_game_file_update over FOLDER/f0..f<N-1>
//   game_files_bench serve SIZE                  a loopback server answering every GET with SIZE
//                                                bytes (a 1 MiB block repeated); prints "PORT DIGEST"
//                                                and serves until it is killed
//   game_files_bench install PORT SIZE DIGEST    update::install_game_files of one SIZE-byte file
//                                                from that server into a fresh game folder
//
// Each mode prints "seconds=S" and the process's peak resident size "hwm_kib=K".
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/download.h"
#include "support/game_files_app.h"
#include "support/paths.h"
#include "update/game_files.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 1 << 20;

long hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void report(Clock::time_point start) {
  std::printf("seconds=%.4f hwm_kib=%ld\n", std::chrono::duration<double>(Clock::now() - start).count(),
              hwm_kib());
}

std::string block() {
  std::string b(kBlock, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i < kBlock; i += 8) {
    uint64_t v = random();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

int make(const fs::path& folder, int n, uint64_t size) {
  std::mt19937_64 random(7);
  std::string data(static_cast<size_t>(std::min<uint64_t>(size, kBlock)), '\0');
  for (int i = 0; i < n; ++i) {
    std::ofstream out(folder / ("f" + std::to_string(i)), std::ios::binary);
    for (uint64_t done = 0; done < size;) {
      for (size_t j = 0; j + 8 <= data.size(); j += 8) {
        const uint64_t v = random();
        std::memcpy(data.data() + j, &v, 8);
      }
      const size_t len = static_cast<size_t>(std::min<uint64_t>(data.size(), size - done));
      out.write(data.data(), static_cast<std::streamsize>(len));
      done += len;
    }
    if (!out) return 1;
  }
  return 0;
}

int serve(uint64_t size) {
  const std::string b = block();
  util::Sha256 hash;
  for (uint64_t done = 0; done < size; done += kBlock)
    hash.update(std::string_view(b).substr(0, std::min<uint64_t>(kBlock, size - done)));
  const std::string digest = hash.final_hex();
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t at = offset % kBlock;
                               const size_t n = std::min(length, kBlock - at);
                               return sink.write(b.data() + at, n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 2;
  std::printf("%d %s\n", port, digest.c_str());
  std::fflush(stdout);
  server.listen_after_bind();  // until the process is killed
  return 0;
}

int install(int port, uint64_t size, const std::string& digest) {
  testsupport::GameFilesApp app;
  mavren::ServiceConfig config;
  config.api_url = "http://127.0.0.1:" + std::to_string(port);
  update::GameFileUpdatePlan plan{"bench", {{"csgo/pak01_000.vpk", digest, size}}, size};
  const auto start = Clock::now();
  auto done = update::install_game_files(app.app(), config, app.game(), "bench-token", plan);
  if (!done) {
    std::fprintf(stderr, "install failed: %s\n", done.error().log_text().c_str());
    return 1;
  }
  report(start);
  return 0;
}

// The phases of one download: the transfer (written and hashed) and the flush.
int phases(int port, uint64_t size) {
  testsupport::TempDir dir;
  net::ClientOptions options;
  options.total_timeout = std::chrono::seconds(120);
  auto client = net::Client::build(options);
  if (!client) return 1;
  const auto start = Clock::now();
  net::Download dl(*client,
                   net::Request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/x", {}, std::nullopt},
                   dir.path() / "f", {.max_bytes = size});
  if (!dl.run()) return 1;
  const auto ran = Clock::now();
  if (!dl.keep()) return 1;
  std::printf("transfer=%.4f flush=%.4f\n", std::chrono::duration<double>(ran - start).count(),
              std::chrono::duration<double>(Clock::now() - ran).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hash" && argc > 2) {
    const auto start = Clock::now();
    for (int i = 2; i < argc; ++i)
      if (!update::sha256_file(argv[i])) return 1;
    report(start);
    return 0;
  }
  if (mode == "plan" && argc == 4) {
    update::Manifest m;
    for (int i = 0; i < std::atoi(argv[3]); ++i)
      m.files.push_back({"f" + std::to_string(i), std::string(64, '0'), 0});
    const auto start = Clock::now();
    auto plan = update::plan_game_file_update(argv[2], m);
    if (!plan || plan->files.size() != m.files.size()) return 1;
    report(start);
    return 0;
  }
  if (mode == "make" && argc == 5) return make(argv[2], std::atoi(argv[3]), std::stoull(argv[4]));
  if (mode == "phases" && argc == 4) return phases(std::atoi(argv[2]), std::stoull(argv[3]));
  if (mode == "serve" && argc == 3) return serve(std::stoull(argv[2]));
  if (mode == "install" && argc == 5) return install(std::atoi(argv[2]), std::stoull(argv[3]), argv[4]);
  std::fprintf(stderr, "usage: see the head of bench/game_files_bench.cpp\n");
  return 2;
}
