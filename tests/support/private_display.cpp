#include "support/private_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

// Reads the display number Xvfb writes to the pipe once it accepts clients.
std::string read_display_number(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  while (text.find('\n') == std::string::npos && text.size() < 16) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return {};
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // the server ended before it named a display
    text.append(buf, static_cast<size_t>(n));
  }
  auto end = text.find('\n');
  if (end == std::string::npos || end == 0) return {};
  for (size_t i = 0; i < end; ++i)
    if (text[i] < '0' || text[i] > '9') return {};
  return text.substr(0, end);
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "xvfb.log").string();
  // Each server compiles its keymap to a file named after its display number
  // in one folder of the machine's, so servers in separate namespaces still
  // need numbers of their own: ours starts from the process id, and a number
  // another server holds on a shared network makes Xvfb end, and the next is tried.
  const int first = 1000 + static_cast<int>(::getpid() % 60000);
  std::string said;
  for (int number = first; number < first + 10; ++number) {
    if (start(log, number)) {
      name_ = ":" + std::to_string(number);
      return;
    }
    std::ifstream in(log);
    said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (said.size() > 4000) said = said.substr(said.size() - 4000);
  throw std::runtime_error("Xvfb named no display; it said:\n" + said);
}

bool PrivateDisplay::start(const std::string& log, int number) {
  const std::string display = ":" + std::to_string(number);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for Xvfb");
  try {
    fork_server(log.c_str(), nullptr, [&] {
      ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-nolisten", "unix", "-noreset", static_cast<char*>(nullptr));
    });
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  // Generous: a loaded two-core machine may take seconds to start a server.
  const std::string answer =
      read_display_number(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ::close(fds[0]);
  if (answer == std::to_string(number)) return true;
  kill_server();
  return false;
}

}  // namespace testsupport
