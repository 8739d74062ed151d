// fake-service --site-port N [--api-port M] [--hit-log FILE]: the loopback service stand-in as a
// process, for scripts/run, bench/ and tests that need it outside their own process. Runs until
// SIGTERM or SIGINT. The hit log gets one line per request as it arrives, written at once:
// "<microseconds since the epoch> <method> <path> <user agent or ->".
#include <signal.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>

#include "support/fake_service.h"

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

int usage() {
  std::cerr << "usage: fake-service --site-port N [--api-port M] [--hit-log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::optional<uint16_t> site_port;
    uint16_t api_port = 0;
    std::string hit_log;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--hit-log" && i + 1 < argc) {
        hit_log = argv[++i];
      } else if ((arg == "--site-port" || arg == "--api-port") && i + 1 < argc) {
        auto port = parse_port(argv[++i]);
        if (!port) return usage();
        if (arg == "--site-port") {
          site_port = *port;
        } else {
          api_port = *port;
        }
      } else {
        return usage();
      }
    }
    if (!site_port) return usage();

    // Blocked before any thread exists, so every server thread inherits the mask and the
    // signals reach sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    testsupport::FakeService service(*site_port, api_port);
    std::ofstream log;
    if (!hit_log.empty()) {
      log.open(hit_log, std::ios::app);
      if (!log) {
        std::cerr << "fake-service: cannot open " << hit_log << "\n";
        return 1;
      }
      service.on_hit([&log](const testsupport::FakeService::Hit& hit) {
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        auto agent = hit.headers.find("user-agent");
        std::string who = agent == hit.headers.end() ? "-" : agent->second;
        log << now.count() << ' ' << hit.method << ' ' << hit.path << ' ' << who << std::endl;
      });
    }
    if (!service.start()) {
      std::cerr << "fake-service: cannot listen on 127.0.0.1:" << *site_port;
      if (api_port != 0) std::cerr << " or 127.0.0.1:" << api_port;
      std::cerr << "\n";
      return 1;
    }
    std::cout << "fake-service listening on http://127.0.0.1:" << *site_port << std::endl;

    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    service.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake-service: " << e.what() << "\n";
    return 1;
  }
}
