// Peak memory of a download against the size of its body. The parent runs a
// loopback server whose bodies are made on the fly; each download runs in a
// child process of its own, which reads its peak resident size (VmHWM) from
// /proc/self/status after the transfer. Streamed downloads must peak at the
// same size whatever the body; the in-memory client is shown for comparison.
//
//   download_memory             runs every case, prints a table, exits 1 when
//                               the streamed peak grows with the body
//   download_memory --child MODE URL SIZE FOLDER    one case (used by the parent)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/download.h"
#include "net/http.h"
#include "support/body_server.h"
#include "util/sha256.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t MiB = 1024 * 1024;

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int child(const std::string& mode, const std::string& url, uint64_t size, const fs::path& folder) {
  net::ClientOptions options;
  options.total_timeout = std::chrono::minutes(5);
  options.max_body = size;
  auto client = net::Client::build(options);
  if (!client) return 2;
  auto start = std::chrono::steady_clock::now();
  std::string digest;
  if (mode == "stream") {
    net::Download dl(*client, net::Request{"GET", url, {}, std::nullopt}, folder / "body.bin",
                     {.max_bytes = size, .stall_timeout = std::chrono::seconds(10)});
    if (auto r = dl.run(); !r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().log_text().c_str());
      return 3;
    }
    if (!dl.commit()) return 4;
    digest = dl.sha256();
  } else {
    auto answer = client->get(url);
    if (!answer) {
      std::fprintf(stderr, "request failed: %s\n", answer.error().log_text().c_str());
      return 3;
    }
    digest = util::sha256_hex(answer->body);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.3f %s\n", vm_hwm_kib(), seconds, digest.c_str());
  return 0;
}

struct Outcome {
  long hwm_kib = -1;
  double seconds = 0;
  bool digest_ok = false;
};

Outcome run_child(const std::string& self, const std::string& mode, const std::string& url, uint64_t size,
                  const fs::path& folder) {
  std::string command = "'" + self + "' --child " + mode + " '" + url + "' " + std::to_string(size) + " '" +
                        folder.string() + "'";
  Outcome out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char digest[65] = {};
  if (std::fscanf(pipe, "%ld %lf %64s", &out.hwm_kib, &out.seconds, digest) != 3) out.hwm_kib = -1;
  if (::pclose(pipe) != 0) out.hwm_kib = -1;
  out.digest_ok = digest == testsupport::pattern_sha256(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], std::stoull(argv[4]), argv[5]);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path folder = fs::temp_directory_path() / ("download_memory." + std::to_string(::getpid()));
  fs::create_directories(folder);
  testsupport::BodyServer server;
  if (!server.start()) {
    std::fprintf(stderr, "no loopback port\n");
    return 2;
  }
  struct Case {
    const char* mode;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {"stream", 16 * MiB}, {"stream", 256 * MiB}, {"memory", 16 * MiB}, {"memory", 64 * MiB}};
  std::printf("%-8s %10s %12s %9s %8s\n", "mode", "body MiB", "VmHWM KiB", "seconds", "digest");
  long stream_small = -1, stream_large = -1;
  bool ok = true;
  for (const auto& c : cases) {
    auto url = server.url("/body?chunked=1&size=" + std::to_string(c.size));
    Outcome o = run_child(self, c.mode, url, c.size, folder);
    std::printf("%-8s %10llu %12ld %9.3f %8s\n", c.mode, static_cast<unsigned long long>(c.size / MiB),
                o.hwm_kib, o.seconds, o.digest_ok ? "ok" : "WRONG");
    ok = ok && o.hwm_kib > 0 && o.digest_ok;
    if (std::strcmp(c.mode, "stream") == 0) (c.size == 16 * MiB ? stream_small : stream_large) = o.hwm_kib;
  }
  server.stop();
  fs::remove_all(folder);
  // Streaming holds one piece at a time: 16x the body may cost a little
  // allocator noise, never a share of the body.
  const long allowed_growth_kib = 4 * 1024;
  long growth = stream_large - stream_small;
  std::printf("streamed peak growth from 16 MiB to 256 MiB: %ld KiB (allowed %ld KiB)\n", growth,
              allowed_growth_kib);
  if (!ok || growth > allowed_growth_kib) {
    std::printf("FAIL\n");
    return 1;
  }
  std::printf("PASS\n");
  return 0;
}
